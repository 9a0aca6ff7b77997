#pragma once
// The Train step: the model and examples being trained, the rounds with
// their advice, the advanced LoRA settings, Start and Stop, and the live
// panel. The pure rules the screen draws from live here so they can be
// checked without a window.
#include <QString>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/CatalogModels.h"
#include "engine/JobSpec.h"

namespace app {

class WizardModel;

namespace TrainStep {

// Rounds above this bring up the long-run caution.
inline constexpr int heavyRounds = 100;
// The learning rates the advanced settings step between, in rising order.
inline constexpr std::array<float, 5> lrStops{5e-5f, 1e-4f, 2e-4f, 5e-4f, 1e-3f};

struct Preset {
  QString label;
  int rounds = 0;
  bool operator==(const Preset&) const = default;
};

// The examples a run really trains on of a file's usable `rows`: the core
// tool holds a share back for scoring when the run has no held-out file of
// its own (`holdBack`), and trains on at most `maxRows` of the rest.
int trainedExamples(int rows, int maxRows, bool holdBack = true);

// What the run Start begins would train on, the count the screen states
// and the rounds advice is given for: the rows a run trains by the check of
// the wizard's file when it has one; before that, the file's `fileRows` as a
// bound the run cannot pass.
struct TrainedCount {
  int examples = 0;
  bool checked = false;
  bool operator==(const TrainedCount&) const = default;
};
TrainedCount trainedCount(const WizardModel& wizard, int fileRows);

// Rounds advice for `exampleCount` examples of prose or structured answers,
// following the chosen model's catalogue entry when it has a say.
int recommendedRounds(int exampleCount, bool answersAreProse, const engine::ModelEntry* model = nullptr);
std::vector<Preset> presetRounds(int exampleCount, bool answersAreProse, const engine::ModelEntry* model = nullptr);
int roundsSliderUpperBound(int exampleCount, bool answersAreProse, const engine::ModelEntry* model = nullptr);
// The rounds stepper's top: 5000, or the largest preset when that is more,
// so the stepper reaches every preset.
int roundsStepperUpperBound(int exampleCount, bool answersAreProse, const engine::ModelEntry* model = nullptr);
int minimumUsefulRounds(int exampleCount, bool answersAreProse, const engine::ModelEntry* model = nullptr);
QString roundsHint(bool answersAreProse);
QString tooShortDetail(int exampleCount, bool answersAreProse, const engine::ModelEntry* model = nullptr);
// "About 50 seconds on this computer", "About 3 minutes on this computer",
// "A few seconds on this computer";
// empty when no pace is known.
QString durationText(std::optional<double> seconds);
// "<rounds> rounds won't teach this task."
QString tooShortTitle(int rounds);
// "Training on 1 example", "Training on 320 examples".
QString examplesText(int64_t exampleCount);
// The same, "Training on up to 300 examples" before the file is checked.
QString examplesText(const TrainedCount& count);
// What the run does with the rows the check found longer than the sequence
// length ("92 of them are longer than 224 tokens: the run trains them with
// their answers cut short."), or empty when there are none.
QString cutAnswersText(const WizardModel& wizard);
// The rows a run gives the trainer that it leaves out, and why, in the
// check's words ("2 more rows are left out: their answers would start past
// token 256."), or empty when there are none. Said beside the cut ones.
QString leftOutText(const WizardModel& wizard);
// What the run holds out for scoring: "Scored on eval.jsonl: none of them
// held back." with a held-out file, else "80 more are held back for scoring,
// never trained on." ("20% more ..." before the file is checked).
QString heldBackText(const WizardModel& wizard);

// The stop nearest to `lr` (the earlier of two equally near ones).
int lrIndex(float lr);
// "%.0e": 1e-04, 3e-04, ...
QString lrText(float lr);

// "0s" .. "59s", then "m:ss" with the minutes never split into hours.
QString elapsed(std::chrono::system_clock::time_point since, std::chrono::system_clock::time_point now);

// How far the progress bar is filled, 0 to 1, and whether it is the faint
// "starting" sliver shown before the first step of a run.
struct ProgressFill {
  double fraction = 0;
  bool sliver = false;
};
ProgressFill progressFill(std::optional<int64_t> currentStep, std::optional<int64_t> totalSteps, int rounds,
                          bool training);

// The four phases of a run, in order, as (engine phase word, label).
struct Phase {
  const char* key;
  const char* label;
};
inline constexpr std::array<Phase, 4> phases{{{"loading", "Loading"},
                                              {"dataset", "Examples ready"},
                                              {"training", "Training"},
                                              {"done", "Done"}}};
struct PillState {
  bool reached = false;
  bool active = false;
  bool error = false;
};
PillState pillState(const std::string& key, const std::string& phase, bool training);

// The headline's step text: "step c / t", "starting…" while a run has not
// reported a total, else empty.
QString stepText(std::optional<int64_t> currentStep, std::optional<int64_t> totalSteps, bool training);

// The job Start hands to the engine for the wizard's current choices; none
// without a selected model.
std::optional<engine::JobSpecInput> jobInput(const WizardModel& wizard);

}  // namespace TrainStep
}  // namespace app
