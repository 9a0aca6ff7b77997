#pragma once
// The result panels of the Score step: the structured results (how often it
// is right, the held-out loss, field by field, trust), the prose results
// (the instruction flip and check, the held-out loss, the judged comparison
// where it is switched on, the other counts, sample replies). They only read
// the engine's published state; the judged panel's button is the one control.
#include <QWidget>
#include <string>
#include <vector>

#include <optional>

#include "inference/ProseJudging.h"
#include "inference/ProseScoring.h"
#include "inference/Scoring.h"
#include "training/HeldOutLossReport.h"

namespace engine {
class Engine;
}

namespace app {

namespace ScorePanels {

// The fixed order of the field table; fields of other contracts follow it.
const std::vector<std::string>& fieldOrder();
// The table's rows: the fixed names the card holds, in their order, then the
// card's other fields sorted by name.
std::vector<std::string> fieldRows(const inference::Scorecard& card);

// The four structured panels for the trained model's card.
QWidget* structuredResults(const engine::Engine& engine, const inference::Scorecard& card);
QWidget* heldOutLossPanel(const engine::Engine& engine);
// `stopped`: the user stopped the last measurement, which is neither a
// figure nor a failure. `fileRows`: the held-out file's rows the report was
// measured out of (0: not known); `leftOut`: the sentence of those left out.
QWidget* heldOutLossPanel(bool running, const std::optional<std::string>& error,
                          const std::optional<training::HeldOutLossReport>& report, bool stopped = false,
                          size_t fileRows = 0, const std::string& leftOut = {});
// The prose panels; `withJudgedPanel` places the judged comparison third.
QWidget* proseResults(engine::Engine& engine, const inference::ProseScorecard& card, bool withJudgedPanel);
QWidget* judgedPanel(engine::Engine& engine);

// The pieces, each from the values it shows.
QWidget* headline(const inference::Scorecard& card, const std::optional<inference::Scorecard>& base);
QWidget* fieldTable(const inference::Scorecard& card, const std::optional<inference::Scorecard>& base);
QWidget* trustRow(const inference::Scorecard& card);
QWidget* flipPanel(const inference::ProseScorecard& card, const std::optional<inference::ProseScorecard>& base);
QWidget* proseSupportingRow(const engine::Engine& engine, const inference::ProseScorecard& card);
QWidget* judgedNumbers(const inference::JudgedScorecard& card);

// Whether a judged scorecard was made from the result lists the engine holds
// now (a judge run that ended after newer results arrived describes others).
bool judgedMatchesResults(const inference::JudgedScorecard& card,
                          const std::vector<inference::ProseRowResult>& base,
                          const std::vector<inference::ProseRowResult>& tuned);

}  // namespace ScorePanels
}  // namespace app
