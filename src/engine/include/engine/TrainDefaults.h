#pragma once
// The training settings and rounds advice that follow the chosen base model:
// a catalogue entry may say what its model trains well with, and what it
// leaves out stays at the wizard's own defaults. The Train step and
// bench/quality_bench both take their settings from here.
#include <optional>

#include "engine/CatalogModels.h"
#include "engine/JobSpec.h"

namespace engine {

// The wizard's defaults with the model's own training settings laid over them
// (the rounds are left as they are); the wizard's defaults without a model
// or without settings in its entry. The layers adapted are never more than
// the model has.
TrainSettings trainDefaults(const ModelEntry* model);

// The most layers a run of `model` can adapt: 16, or the model's own count
// of layers when it has fewer.
int mostAdaptedLayers(const ModelEntry* model);

// The rounds advice for `exampleCount` examples: for structured answers a
// model's "rounds_per_example" sets it, else two rounds an example, 400 at
// least. Prose answers take a fraction of a pass whatever the model.
int recommendedRounds(int exampleCount, bool answersAreProse, const ModelEntry* model = nullptr);
// Fewer rounds than this bring up the "won't teach this task" warning.
int minimumUsefulRounds(int exampleCount, bool answersAreProse, const ModelEntry* model = nullptr);

// The sequence length that holds every row a check found cut, when a longer
// one fits the model's context (the chosen model's, else that of the model
// the check measured with): whole multiples of 32, at most the context.
// With rows longer than the context, the length that holds the rest. None
// when no row is cut, the rows' length is not known or none of them fits.
std::optional<int> fittingSequenceLength(const ValidateResponse& report, const ModelEntry* model, int current);

// About how many seconds `rounds` take: at the pace measured on this
// computer when there is one, else at the model's catalogued pace; none
// when neither is known.
std::optional<double> trainingSeconds(int rounds, const ModelEntry* model, std::optional<double> measuredRoundsPerSecond);

}  // namespace engine
