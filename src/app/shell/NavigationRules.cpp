#include "app/shell/NavigationRules.h"

#include <cstdio>
#include <filesystem>

#include "app/shell/WizardModel.h"
#include "app/theme/StepWidgets.h"

namespace app {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The folder's own name, as the last component of its path (a trailing
// separator does not count).
QString lastPathComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return q(std::filesystem::path(path).filename().string());
}

}  // namespace

bool NavigationRules::isDone(Step step) const {
  switch (step) {
    case Step::goal: return !wizard_.goalDescription().empty() && wizard_.outputSchema().has_value();
    case Step::model: return wizard_.modelDone();
    case Step::data: return wizard_.dataReadyForTraining();
    // What the engine holds counts only when this wizard made or chose it.
    case Step::train: return wizard_.ownsEngineRun() && engine_.phase == "done";
    case Step::score: return wizard_.ownsEngineRun() && engine_.evalAccuracy.has_value();
    case Step::result: return wizard_.ownsEngineRun() && engine_.phase == "done" && !engine_.output.empty();
    case Step::export_: return wizard_.ownsEngineRun() && engine_.exportedPackage.has_value();
  }
  return false;
}

bool NavigationRules::dataPartDone(DataStepPart part) const {
  const DataStepPart current = wizard_.dataStepPart();
  switch (part) {
    // An answer defined is a contract approved (or examples that pass), not a sub-part left.
    // An uploaded file's contract is built for its check and never shown on
    // the answer's page: there, only an approved contract ticks it, as the
    // page's own Next asks.
    case DataStepPart::understand:
      return wizard_.outputSchemaApproved() ||
             (wizard_.dataDone() && wizard_.datasetOrigin() != DatasetOrigin::uploaded);
    case DataStepPart::add: return current == DataStepPart::check || wizard_.dataDone();
    case DataStepPart::check: return wizard_.dataReadyForTraining();
  }
  return false;
}

bool NavigationRules::canAdvance() const {
  switch (wizard_.step()) {
    case Step::goal: return false;
    case Step::model: return wizard_.modelDone();
    case Step::data:
      switch (wizard_.dataStepPart()) {
        case DataStepPart::understand: return wizard_.outputSchemaApproved();
        case DataStepPart::add:
          if (wizard_.datasetOrigin() == DatasetOrigin::uploaded) return wizard_.dataReadyForTraining();
          if (wizard_.datasetOrigin() == DatasetOrigin::generatedSeed) return !wizard_.schemaPath().empty();
          return false;
        case DataStepPart::check: return wizard_.dataReadyForTraining();
      }
      return false;
    // A run of another model or file is no run to go on from.
    case Step::train: return isDone(Step::train);
    case Step::score:
    case Step::result: return true;
    case Step::export_: return engine_.exportedPackage.has_value();
  }
  return false;
}

std::optional<QString> NavigationRules::forwardTitle() const {
  switch (wizard_.step()) {
    case Step::goal: return std::nullopt;
    case Step::export_: return QStringLiteral("Done");
    default: return QStringLiteral("Next");
  }
}

void NavigationRules::goNext() {
  const Step step = wizard_.step();
  const DataStepPart part = wizard_.dataStepPart();
  if (step == Step::data && part == DataStepPart::add && wizard_.datasetOrigin() == DatasetOrigin::uploaded &&
      wizard_.dataReadyForTraining()) {
    wizard_.setStep(Step::train);
    return;
  }
  if (step == Step::data && part == DataStepPart::understand) {
    wizard_.setDataStepPart(DataStepPart::add);
    return;
  }
  if (step == Step::data && part == DataStepPart::add) {
    wizard_.setDataStepPart(DataStepPart::check);
    return;
  }
  if (auto next = stepFromRaw(rawValue(step) + 1)) wizard_.setStep(*next);
}

void NavigationRules::goBack() {
  const Step step = wizard_.step();
  const DataStepPart part = wizard_.dataStepPart();
  if (step == Step::goal) {
    wizard_.setStarted(false);
    return;
  }
  if (step == Step::data && part == DataStepPart::add) {
    wizard_.setDataStepPart(DataStepPart::understand);
    return;
  }
  if (step == Step::data && part == DataStepPart::check) {
    wizard_.setDataStepPart(DataStepPart::add);
    return;
  }
  if (auto previous = stepFromRaw(rawValue(step) - 1)) wizard_.setStep(*previous);
}

void NavigationRules::forward() {
  if (wizard_.step() == Step::export_) wizard_.restart();
  else goNext();
}

QString NavigationRules::footerStatus() const {
  const auto* model = wizard_.selectedModel();
  switch (wizard_.step()) {
    case Step::goal: return QStringLiteral("Describe the task before choosing any model");
    case Step::model:
      if (!model) return QStringLiteral("Choose a base");
      return QStringLiteral("Base: ") + q(model->displayName) + QStringLiteral(" \u00B7 ready");
    case Step::data:
      switch (wizard_.dataStepPart()) {
        case DataStepPart::understand:
          if (wizard_.outputSchemaApproved()) return QStringLiteral("Answer confirmed \u00B7 next, add your examples");
          return QStringLiteral("Confirm exactly what the model should return");
        case DataStepPart::add:
          if (wizard_.datasetOrigin() == DatasetOrigin::uploaded)
            return QStringLiteral("Validate your uploaded input-and-answer pairs");
          if (!wizard_.outputSchemaApproved())
            return QStringLiteral("Create input-and-answer pairs from an approved contract");
          return QStringLiteral("Create input-and-answer pairs from the approved contract");
        case DataStepPart::check: {
          const auto& report = wizard_.validation();
          if (!report) return QStringLiteral("Check your examples");
          // "all valid" only for a report that passes: a failing one must
          // not read as a clean bill.
          return counted(report->valid, QStringLiteral("example"), QStringLiteral("examples")) +
                 (report->passes() ? QStringLiteral(" \u00B7 all valid") : QStringLiteral(" \u00B7 not all valid"));
        }
      }
      return {};
    case Step::train:
      // What the engine says of a run of another model or file is not this step's.
      if (!engine_.trainStatus.empty() && (engine_.training || wizard_.ownsEngineRun()))
        return q(engine_.trainStatus);
      if (model) return QStringLiteral("Personalizing ") + q(model->displayName);
      return QStringLiteral("Personalizing your base");
    case Step::score: {
      if (!engine_.evalAccuracy) return QStringLiteral("Score it on examples it hasn't seen");
      char buffer[96];
      std::snprintf(buffer, sizeof buffer, "%.0f%% of fields right on held-out examples", *engine_.evalAccuracy * 100);
      return QString::fromUtf8(buffer);
    }
    case Step::result:
      // A model opened from the library has no loss of this session, and is ready all the same.
      if (!(engine_.finalLoss && wizard_.ownsEngineRun()) && !engine_.hasTrainedModel)
        return QStringLiteral("Train to see a result");
      return QStringLiteral("Your model is ready to export");
    case Step::export_:
      if (!engine_.exportedPackage) return QStringLiteral("Package it for an app");
      return QStringLiteral("Package ready \u00B7 ") + lastPathComponent(*engine_.exportedPackage);
  }
  return {};
}

}  // namespace app
