#pragma once
// The wizard's seven steps, the Data step's sub-parts, and where the current
// examples came from with the rule that says when they are ready to train on.
#include <QString>
#include <array>
#include <optional>
#include <vector>

#include "engine/AnswerContract.h"
#include "engine/DatasetOrigin.h"

namespace app {

using DatasetOrigin = engine::DatasetOrigin;
using ContractSource = engine::ContractSource;

enum class Step { goal = 0, model = 1, data = 2, train = 3, score = 4, result = 5, export_ = 6 };

inline constexpr std::array<Step, 7> allSteps{Step::goal,  Step::model,  Step::data,   Step::train,
                                              Step::score, Step::result, Step::export_};

QString title(Step step);
QString subtitle(Step step);
QString systemImage(Step step);
int rawValue(Step step);
std::optional<Step> stepFromRaw(int raw);

enum class DataStepPart { understand = 0, add = 1, check = 2 };

QString title(DataStepPart part);
int rawValue(DataStepPart part);
std::optional<DataStepPart> dataStepPartFromRaw(int raw);

// An uploaded file has no check sub-part: its validation and review are shown
// on the add sub-part.
std::vector<DataStepPart> partsFor(DatasetOrigin origin);
DataStepPart heldOutPickerPart(DatasetOrigin origin);

bool isGenerated(DatasetOrigin origin);
// Whether examples of this origin may be trained on.
bool isReady(DatasetOrigin origin, bool validationPasses, bool generatedApproved, bool reviewed);

}  // namespace app
