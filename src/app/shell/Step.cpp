/*
 * Gives the steps and Data sub-parts their texts, converts them to and from integers, and holds
 * the rules that depend on where the examples came from. The switches have no default case, so a
 * compiler that warns about unhandled enumerators can point out where a new one is missing; the
 * return after each switch covers a value outside the enum.
 */
#include "app/shell/Step.h"

namespace app {

// unbuiltStepScreen() also builds its object name from this text, as in "step.Task", so a new
// wording changes that name too.
QString title(Step step) {
  switch (step) {
    case Step::goal: return QStringLiteral("Task");
    case Step::model: return QStringLiteral("Model");
    case Step::data: return QStringLiteral("Data");
    case Step::train: return QStringLiteral("Train");
    case Step::score: return QStringLiteral("Score");
    case Step::result: return QStringLiteral("Result");
    case Step::export_: return QStringLiteral("Ship");
  }
  return {};
}

QString subtitle(Step step) {
  switch (step) {
    case Step::goal: return QStringLiteral("Describe the job");
    case Step::model: return QStringLiteral("Choose a base");
    case Step::data: return QStringLiteral("Check examples");
    case Step::train: return QStringLiteral("Teach it");
    case Step::score: return QStringLiteral("Measure it");
    case Step::result: return QStringLiteral("Try your model");
    case Step::export_: return QStringLiteral("Ship it");
  }
  return {};
}

QString systemImage(Step step) {
  switch (step) {
    case Step::goal: return QStringLiteral("text.bubble");
    case Step::model: return QStringLiteral("cpu");
    case Step::data: return QStringLiteral("list.bullet");
    case Step::train: return QStringLiteral("chart.line.uptrend.xyaxis");
    case Step::score: return QStringLiteral("checklist");
    case Step::result: return QStringLiteral("cube");
    case Step::export_: return QStringLiteral("shippingbox");
  }
  return {};
}

int rawValue(Step step) { return static_cast<int>(step); }

std::optional<Step> stepFromRaw(int raw) {
  // The bounds are the first and last enumerators and must move with the enum. Callers step by
  // adding or subtracting one and rely on getting nothing past either end: 0 - 1 for goal and 6 +
  // 1 for export_ are both refused.
  if (raw < 0 || raw > 6) return std::nullopt;
  return static_cast<Step>(raw);
}

QString title(DataStepPart part) {
  switch (part) {
    case DataStepPart::understand: return QStringLiteral("Define the answer");
    case DataStepPart::add: return QStringLiteral("Add examples");
    case DataStepPart::check: return QStringLiteral("Review and approve");
  }
  return {};
}

int rawValue(DataStepPart part) { return static_cast<int>(part); }

std::optional<DataStepPart> dataStepPartFromRaw(int raw) {
  // The same rule for sub-parts: 2 is check, 3 is nothing.
  if (raw < 0 || raw > 2) return std::nullopt;
  return static_cast<DataStepPart>(raw);
}

std::vector<DataStepPart> partsFor(DatasetOrigin origin) {
  if (origin == DatasetOrigin::uploaded) return {DataStepPart::understand, DataStepPart::add};
  return {DataStepPart::understand, DataStepPart::add, DataStepPart::check};
}

// Picks the last sub-part the origin has: add for an uploaded file, check for the others. The test
// for empty keeps back() from being called on an empty list if partsFor() ever returns one.
DataStepPart heldOutPickerPart(DatasetOrigin origin) {
  const auto parts = partsFor(origin);
  return parts.empty() ? DataStepPart::add : parts.back();
}

bool isGenerated(DatasetOrigin origin) {
  return origin == DatasetOrigin::generatedSeed || origin == DatasetOrigin::generatedFull;
}

// Passing validation is required for every origin and is enough for uploaded and recovered
// examples. A generatedFull set also needs both flags, so one that is valid and approved but not
// reviewed is not ready. starter and generatedSeed are not ready whatever the flags say.
bool isReady(DatasetOrigin origin, bool validationPasses, bool generatedApproved, bool reviewed) {
  if (!validationPasses) return false;
  switch (origin) {
    case DatasetOrigin::starter:
    case DatasetOrigin::generatedSeed: return false;
    case DatasetOrigin::generatedFull: return generatedApproved && reviewed;
    case DatasetOrigin::uploaded:
    case DatasetOrigin::recovered: return true;
  }
  return false;
}

}  // namespace app
