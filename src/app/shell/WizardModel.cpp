#include "app/shell/WizardModel.h"

#include <QMetaObject>

#include <exception>
#include <filesystem>
#include <system_error>

#include "engine/AnswerContract.h"
#include "engine/DatasetShape.h"
#include "engine/Engine.h"
#include "engine/HeldOutSet.h"
#include "engine/TrainDefaults.h"
#include "engine/Workspace.h"

namespace app {

namespace {

// The error's user-facing text: CLIError and the other errors of the core
// tool link carry it as what().
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "The core tool failed for an unknown reason.";
  }
}

}  // namespace

WizardCommands WizardCommands::coreTool() {
  WizardCommands c;
  c.catalog = [](const engine::CoreCLI& cli) { return cli.catalog(); };
  c.validate = [](const engine::CoreCLI& cli, const std::string& dataset, const std::optional<std::string>& schema,
                  int seqMax) { return cli.validate(dataset, schema, seqMax); };
  return c;
}

WizardModel::WizardModel(QObject* parent)
    : WizardModel(engine::CoreCLI::discover(), WizardCommands::coreTool(), parent) {}

struct WizardModel::ResultDrop {
  explicit ResultDrop(WizardModel* o) : owner(o) {}
  std::mutex mutex;
  WizardModel* owner;
};

// Shared with the contract thread: the newest request, which a build asked
// for earlier gives way to unless it is for the same choice, and the last
// build, which a request for the same unchanged file reuses.
struct WizardModel::ContractOutcome {
  std::optional<AnswerShape> shape;  // none: the file could not be looked at
  std::string inferredPath;
  std::optional<std::string> failure;
  bool superseded = false;
};

struct WizardModel::ContractWork {
  std::mutex mutex;
  uint64_t newest = 0;
  ContractInputs newestInputs;
  // Touched by the contract thread only.
  std::optional<std::pair<ContractInputs, ContractOutcome>> last;
};

WizardModel::WizardModel(engine::CoreCLI cli, WizardCommands commands, QObject* parent)
    : QObject(parent), cli_(std::move(cli)), commands_(std::move(commands)),
      drop_(std::make_shared<ResultDrop>(this)), pool_(new QThreadPool), contractPool_(new QThreadPool),
      contractWork_(std::make_shared<ContractWork>()) {
  // The commands mostly wait on the core tool; a few may overlap.
  pool_->setMaxThreadCount(4);
  contractPool_->setMaxThreadCount(1);
  datasetPath_ = cli_.defaultDataset();
  schemaPath_ = cli_.defaultSchema();
}

WizardModel::~WizardModel() {
  {
    std::lock_guard lock(drop_->mutex);
    drop_->owner = nullptr;
  }
  // A core tool that hangs, or a large file being read, must not hold up the
  // quit: after a short wait its thread is left to end with the process, and
  // its result is dropped.
  contractPool_->clear();
  if (pool_->waitForDone(1000)) delete pool_;
  if (contractPool_->waitForDone(1000)) delete contractPool_;
}

template <class F>
void WizardModel::runOffMain(F&& command, QThreadPool* pool) const {
  (pool ? pool : pool_)->start([drop = drop_, command = std::forward<F>(command)]() mutable {
    auto deliver = command();
    std::lock_guard lock(drop->mutex);
    if (drop->owner) QMetaObject::invokeMethod(drop->owner, std::move(deliver), Qt::QueuedConnection);
  });
}

void WizardModel::readOffMain(std::function<std::function<void()>()> read) const { runOffMain(std::move(read)); }

template <class T>
void WizardModel::assign(T& field, T value, void (WizardModel::*changed)()) {
  if (field == value) return;
  field = std::move(value);
  emit(this->*changed)();
}

void WizardModel::setStarted(bool v) { assign(started_, v, &WizardModel::startedChanged); }
void WizardModel::setShowingModels(bool v) { assign(showingModels_, v, &WizardModel::showingModelsChanged); }
void WizardModel::setStep(Step v) {
  assign(step_, v, &WizardModel::stepChanged);
  // The training file may have been edited while another step was shown.
  publishOwnership();
}
void WizardModel::setDataStepPart(DataStepPart v) { assign(dataStepPart_, v, &WizardModel::dataStepPartChanged); }
void WizardModel::setSelectedModelID(std::optional<std::string> v) {
  if (selectedModelID_ == v) return;
  selectedModelID_ = std::move(v);
  const int checkedAt = trainConfig_.seqMax;
  followModel();
  emit selectedModelIDChanged();
  publishOwnership();
  // Rows are measured with the chosen model's tokenizer and context, the
  // held-out file's among them.
  if (trainConfig_.seqMax == checkedAt && (validation_ || validating_)) validate();
  readHeldOut();
}
void WizardModel::setEvalPath(std::string v) {
  if (evalPath_ == v) return;
  evalPath_ = std::move(v);
  readHeldOut();
  emit evalPathChanged();
}

void WizardModel::readHeldOut() {
  const uint64_t serial = ++heldOutSerial_;
  heldOutNote_.clear();
  heldOutUnusable_ = false;
  readingHeldOut_ = !evalPath_.empty();
  emit heldOutNoteChanged();
  if (evalPath_.empty()) return;
  runOffMain([this, path = evalPath_, model = chosenModelFolder(), serial] {
    const engine::HeldOutSet set = engine::HeldOutSet::read(path, model);
    return [this, serial, note = engine::heldOutCountText(path, set),
            unusable = !engine::unusableHeldOutText(path, set).empty()] {
      if (serial != heldOutSerial_) return;  // another file was chosen meanwhile
      heldOutNote_ = note;
      heldOutUnusable_ = unusable;
      readingHeldOut_ = false;
      emit heldOutNoteChanged();
    };
  });
}
void WizardModel::setTrainConfig(engine::TrainSettings v) {
  trainConfigFollowsModel_ = false;
  // Other rounds leave the length to the check; any other setting written
  // (the user's in Advanced settings, a reopened run's) is theirs as a whole.
  engine::TrainSettings roundsOnly = trainConfig_;
  roundsOnly.steps = v.steps;
  if (!(roundsOnly == v)) lengthFollowsCheck_ = false;
  const int checkedAt = trainConfig_.seqMax;
  assign(trainConfig_, v, &WizardModel::trainConfigChanged);
  // A report made at another sequence length says nothing about the cut
  // answers of this one.
  if (trainConfig_.seqMax != checkedAt && (validation_ || validating_)) validate();
}

void WizardModel::setRounds(int steps) {
  engine::TrainSettings next = trainConfig_;
  next.steps = steps;
  setTrainConfig(next);
}

void WizardModel::followModel() {
  if (!trainConfigFollowsModel_) {
    // The settings stay the user's, but no model trains more layers than it
    // has: the count is fitted to the chosen model, as a first choice fits it.
    const engine::ModelEntry* model = selectedModel();
    const int most = engine::mostAdaptedLayers(model);
    if (trainConfig_.K <= most) return;
    engine::TrainSettings next = trainConfig_;
    layersLoweredNote_ = "Layers (K) lowered from " + std::to_string(next.K) + " to " + std::to_string(most) +
                         ", the layers of " + (model ? model->displayName : std::string("the model")) + ".";
    next.K = most;
    assign(trainConfig_, next, &WizardModel::trainConfigChanged);
    return;
  }
  engine::TrainSettings next = engine::trainDefaults(selectedModel());
  next.steps = trainConfig_.steps;
  const int checkedAt = trainConfig_.seqMax;
  assign(trainConfig_, next, &WizardModel::trainConfigChanged);
  if (trainConfig_.seqMax != checkedAt && (validation_ || validating_)) validate();
}

void WizardModel::fitSequenceLength(const ValidationTag& tag, const engine::ValidateResponse& report) {
  // Settings the user or a reopened model set are theirs: the check reports
  // the cut rows and the length that would hold them instead.
  if (!lengthFollowsCheck_) return;
  const std::string key = tag.dataset + '\n' + tag.contract + '\n' + selectedModelID_.value_or("");
  if (sequenceFittedFor_ == key) return;
  const auto fit = engine::fittingSequenceLength(report, selectedModel(), trainConfig_.seqMax);
  if (!fit) return;
  sequenceFittedFor_ = key;
  engine::TrainSettings next = trainConfig_;
  next.seqMax = *fit;
  // The wizard's own choice: the settings still follow the model, and the
  // length the check.
  const bool follows = trainConfigFollowsModel_;
  setTrainConfig(next);
  trainConfigFollowsModel_ = follows;
  lengthFollowsCheck_ = true;
}
void WizardModel::setExportName(std::string v) { assign(exportName_, std::move(v), &WizardModel::exportNameChanged); }
void WizardModel::setExportTarget(std::string v) {
  assign(exportTarget_, std::move(v), &WizardModel::exportTargetChanged);
}
void WizardModel::setBundleWeights(bool v) { assign(bundleWeights_, v, &WizardModel::bundleWeightsChanged); }
void WizardModel::setBaseURL(std::string v) { assign(baseURL_, std::move(v), &WizardModel::baseURLChanged); }
void WizardModel::setVerifyExport(bool v) { assign(verifyExport_, v, &WizardModel::verifyExportChanged); }
void WizardModel::setBaselineInput(std::string v) {
  assign(baselineInput_, std::move(v), &WizardModel::baselineInputChanged);
}
void WizardModel::setSuggestedBaselineInput(std::string v) {
  assign(suggestedBaselineInput_, std::move(v), &WizardModel::suggestedBaselineInputChanged);
}
void WizardModel::setBaselineInstruction(std::string v) {
  assign(baselineInstruction_, std::move(v), &WizardModel::baselineInstructionChanged);
}
void WizardModel::setGoalDescription(std::string v) {
  assign(goalDescription_, std::move(v), &WizardModel::goalDescriptionChanged);
}
void WizardModel::setGoalPlanKind(std::optional<std::string> v) {
  assign(goalPlanKind_, std::move(v), &WizardModel::goalPlanKindChanged);
}
void WizardModel::setOutputSchema(std::optional<OutputSchema> v) {
  assign(outputSchema_, std::move(v), &WizardModel::outputSchemaChanged);
}
void WizardModel::updateOutputSchema(const std::function<void(OutputSchema&)>& edit) {
  if (!outputSchema_) return;
  OutputSchema copy = *outputSchema_;
  edit(copy);
  setOutputSchema(std::move(copy));
}
void WizardModel::setOutputSchemaApproved(bool v) {
  assign(outputSchemaApproved_, v, &WizardModel::outputSchemaApprovedChanged);
}
void WizardModel::setSystemPrompt(std::string v) {
  assign(systemPrompt_, std::move(v), &WizardModel::systemPromptChanged);
}
void WizardModel::setGeneratedDatasetApproved(bool v) {
  assign(generatedDatasetApproved_, v, &WizardModel::generatedDatasetApprovedChanged);
}
void WizardModel::setOwnsEngineRun(bool v) {
  readDatasetStamp();
  if (v) ownedRun_ = choicesNow();
  else ownedRun_.reset();
  publishOwnership();
}
std::optional<WizardModel::FileStamp> WizardModel::stampOf(const std::string& path) {
  if (const auto shape = answerShapeNow(path)) return FileStamp{shape->size, shape->modified};
  return std::nullopt;
}
void WizardModel::readDatasetStamp() { datasetStamp_ = stampOf(datasetPath_); }
WizardModel::RunChoices WizardModel::choicesNow() const {
  // The file as last read at a publish, so that every view asking between
  // two publishes gets the answer the last ownsEngineRunChanged announced.
  return {selectedModelID_.value_or(std::string()), datasetPath_, datasetStamp_};
}
bool WizardModel::ownsEngineRun() const { return ownedRun_ && *ownedRun_ == choicesNow(); }
void WizardModel::publishOwnership() {
  readDatasetStamp();
  const bool now = ownsEngineRun();
  if (now != ownedRunCurrent_) {
    ownedRunCurrent_ = now;
    emit ownsEngineRunChanged();
  }
  dropACheckOfOldContents();
}
void WizardModel::lookAtDatasetAgain() { publishOwnership(); }
void WizardModel::dropACheckOfOldContents() {
  if (!validation_ || !validationIsLastCheck_ || !lastChecked_ || lastChecked_->path != datasetPath_ ||
      lastChecked_->stamp == datasetStamp_)
    return;
  setDatasetChangedSinceCheck(true);
  setValidation(std::nullopt);
  // From the event loop: the look may come from within a step change or the
  // start of a check, which then checks it itself.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (datasetChangedSinceCheck_ && !validating_ && !validation_) validate();
      },
      Qt::QueuedConnection);
}
void WizardModel::setDatasetChangedSinceCheck(bool v) {
  assign(datasetChangedSinceCheck_, v, &WizardModel::datasetChangedSinceCheckChanged);
}
bool WizardModel::adapterUsable(const engine::Engine& engine) const {
  if (engine.lastAdapterDir().empty()) return false;
  const auto& job = engine.adapterJobInput();
  if (selectedModelID_ && (!job || job->baseModelID != *selectedModelID_)) return false;
  // The wizard's run, once it has one, is the one the steps work with: an
  // adapter of another run of the same model stands for it only while that
  // run is still this wizard's choice.
  return !ownedRun_ || ownsEngineRun();
}
const inference::Scorecard* WizardModel::currentScores(const engine::Engine& engine) const {
  return adapterUsable(engine) && engine.evalAdapted() ? &*engine.evalAdapted() : nullptr;
}
const std::optional<std::string>& WizardModel::currentPackage(const engine::Engine& engine) const {
  static const std::optional<std::string> none;
  return adapterUsable(engine) ? engine.exportedPackage() : none;
}
std::string WizardModel::currentRunDir(const engine::Engine& engine) const {
  return adapterUsable(engine) ? engine.adapterRunDir() : std::string();
}
void WizardModel::setFinalDatasetReviewed(bool v) {
  assign(finalDatasetReviewed_, v, &WizardModel::finalDatasetReviewedChanged);
}
void WizardModel::setDatasetOrigin(DatasetOrigin v) { assign(datasetOrigin_, v, &WizardModel::datasetOriginChanged); }
void WizardModel::setDatasetPath(std::string v) {
  if (v == datasetPath_) return;
  // A held result, or failure, belongs to the file it checked: another file
  // never shows it, whichever screen made the change.
  setValidation(std::nullopt);
  setValidateError(std::nullopt);
  setDatasetChangedSinceCheck(false);
  assign(datasetPath_, std::move(v), &WizardModel::datasetPathChanged);
  publishOwnership();
}
std::string WizardModel::datasetName() const {
  const std::filesystem::path file = datasetPath_;
  if (datasetOrigin_ == DatasetOrigin::recovered && file.has_parent_path() && !file.parent_path().filename().empty())
    return (file.parent_path().filename() / file.filename()).string();
  return file.filename().string();
}
void WizardModel::setSchemaPath(std::string v) {
  if (v == schemaPath_) return;
  // Checked against another contract, it is not this pair's result.
  setValidation(std::nullopt);
  assign(schemaPath_, std::move(v), &WizardModel::schemaPathChanged);
}
void WizardModel::setValidation(std::optional<engine::ValidateResponse> v) {
  validationIsLastCheck_ = false;
  assign(validation_, std::move(v), &WizardModel::validationChanged);
}
void WizardModel::clearValidateError() { setValidateError(std::nullopt); }
void WizardModel::setValidating(bool v) { assign(validating_, v, &WizardModel::validatingChanged); }
void WizardModel::setValidateError(std::optional<std::string> v) {
  assign(validateError_, std::move(v), &WizardModel::validateErrorChanged);
}
void WizardModel::setInferredSchemaPath(std::string v) {
  assign(inferredSchemaPath_, std::move(v), &WizardModel::inferredSchemaPathChanged);
}

// ---- derived answers ----

const engine::ModelEntry* WizardModel::selectedModel() const {
  if (!catalog_ || !selectedModelID_) return nullptr;
  for (const auto& m : catalog_->models)
    if (m.id == *selectedModelID_) return &m;
  return nullptr;
}

bool WizardModel::modelDone() const {
  const auto* m = selectedModel();
  return m && m->readyOnDisk();
}

std::string WizardModel::shippedSchemaPath() const { return cli_.defaultSchema(); }

std::optional<WizardModel::AnswerShape> WizardModel::answerShapeNow(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto modified = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return AnswerShape{path, size, int64_t(modified.time_since_epoch().count()), false};
}

bool WizardModel::answersAreRecords() const {
  const auto now = answerShapeNow(datasetPath_);
  if (now && answerShape_ && answerShape_->path == now->path && answerShape_->size == now->size &&
      answerShape_->modified == now->modified)
    return answerShape_->records;
  // The last reading of this file, or for a file never read the answer of
  // most files, until the build under way publishes the file's own.
  const bool lastSaid = answerShape_ && answerShape_->path == datasetPath_ ? answerShape_->records : true;
  // Being read off the GUI thread: the contract the build publishes follows.
  if (contractsBuilding_ > 0 && contractBuildingFor_ == datasetPath_) return lastSaid;
  // No file there to read (none, a folder, a pipe): what reading it says.
  if (!now) return false;
  // Never read, or read before and changed since (an edit, a line
  // appended): read off the GUI thread, a file of any size, and what was
  // last said stands until the build publishes the file's answer.
  auto* self = const_cast<WizardModel*>(this);
  QMetaObject::invokeMethod(
      self,
      [self, path = now->path] {
        if (self->datasetPath_ == path && !(self->contractsBuilding_ > 0 && self->contractBuildingFor_ == path))
          self->ensureInferredContract();
      },
      Qt::QueuedConnection);
  return lastSaid;
}

ContractSource WizardModel::contractSource() const {
  return engine::AnswerContract::source(answersAreRecords(), datasetOrigin_, outputSchemaApproved_, schemaPath_,
                                       shippedSchemaPath());
}

WizardModel::ContractInputs WizardModel::contractInputs() const {
  return {datasetPath_, datasetOrigin_, outputSchemaApproved_, schemaPath_, shippedSchemaPath()};
}

std::string WizardModel::contractPath() const {
  switch (contractSource()) {
    case ContractSource::approved:
    case ContractSource::shipped: return schemaPath_;
    case ContractSource::inferred: return inferredSchemaPath_;
    case ContractSource::none: return {};
  }
  return {};
}

bool WizardModel::dataDone() const { return validation_ && validation_->passes(); }

bool WizardModel::dataReadyForTraining() const {
  return isReady(datasetOrigin_, dataDone(), generatedDatasetApproved_, finalDatasetReviewed_);
}

// ---- operations ----

void WizardModel::restart() { setStarted(false); }

void WizardModel::loadCatalog() {
  assign(loadingCatalog_, true, &WizardModel::loadingCatalogChanged);
  assign(catalogError_, std::optional<std::string>{}, &WizardModel::catalogErrorChanged);
  runOffMain([this, cli = cli_, run = commands_.catalog] {
    std::optional<engine::CatalogResponse> response;
    std::optional<std::string> error;
    try {
      response = run(cli);
    } catch (...) {
      error = describe(std::current_exception());
    }
    return [this, response = std::move(response), error = std::move(error)]() mutable {
      finishCatalog(std::move(response), std::move(error));
    };
  });
}

void WizardModel::finishCatalog(std::optional<engine::CatalogResponse> response, std::optional<std::string> error) {
  if (response) {
    assign(catalog_, std::optional<engine::CatalogResponse>(std::move(*response)), &WizardModel::catalogChanged);
    // The selected model's entry may have come or changed with the catalogue.
    followModel();
    if (!selectedModelID_) {
      const engine::ModelEntry* pick = nullptr;
      for (const auto& m : catalog_->models)
        if (m.id == catalog_->recommended.id && m.readyOnDisk()) {
          pick = &m;
          break;
        }
      if (!pick)
        for (const auto& m : catalog_->models)
          if (m.readyOnDisk()) {
            pick = &m;
            break;
          }
      if (pick) setSelectedModelID(pick->id);
    }
  } else {
    assign(catalogError_, std::move(error), &WizardModel::catalogErrorChanged);
  }
  assign(loadingCatalog_, false, &WizardModel::loadingCatalogChanged);
}

void WizardModel::ensureInferredContract(ContractBuilt then) {
  const ContractInputs inputs = contractInputs();
  uint64_t serial = 0;
  {
    std::lock_guard lock(contractWork_->mutex);
    serial = ++contractWork_->newest;
    contractWork_->newestInputs = inputs;
  }
  ++contractsBuilding_;
  contractBuildingFor_ = inputs.dataset;
  runOffMain(
      [this, work = contractWork_, serial, inputs, then = std::move(then)] {
        ContractOutcome outcome;
        {
          std::lock_guard lock(work->mutex);
          // Another choice was made meanwhile: this one's file would only be
          // replaced again.
          outcome.superseded = serial != work->newest && !(inputs == work->newestInputs);
        }
        if (!outcome.superseded) {
          const auto now = answerShapeNow(inputs.dataset);
          const auto& last = work->last;
          if (now && last && last->first == inputs && last->second.shape && last->second.shape->size == now->size &&
              last->second.shape->modified == now->modified) {
            outcome = last->second;
          } else {
            // Looked at before it is read: a change while it is read makes the
            // next look read it again.
            outcome.shape = now;
            const bool records = engine::AnswerContract::answersAreRecords(inputs.dataset);
            if (outcome.shape) outcome.shape->records = records;
            if (engine::AnswerContract::source(records, inputs.origin, inputs.approved, inputs.schema,
                                               inputs.shipped) == ContractSource::inferred) {
              const std::filesystem::path dir = engine::Workspace::jobDir("velkor");
              const std::filesystem::path target = dir / engine::kInferredContractFile;
              try {
                std::filesystem::create_directories(dir);
                engine::InferredExtractionSchema::write(inputs.dataset, target);
                outcome.inferredPath = target.string();
              } catch (...) {
                outcome.failure = describe(std::current_exception());
              }
            }
            work->last.emplace(inputs, outcome);
          }
        }
        return [this, inputs, outcome = std::move(outcome), then = std::move(then)] {
          finishContract(inputs, outcome, then);
        };
      },
      contractPool_);
}

void WizardModel::finishContract(const ContractInputs& inputs, const ContractOutcome& outcome,
                                 const ContractBuilt& then) {
  if (--contractsBuilding_ == 0) contractBuildingFor_.clear();
  const bool current = !outcome.superseded && inputs == contractInputs();
  if (current) {
    // What the look-up said meanwhile (answersAreRecords: records for a file never read).
    const bool said = answerShape_ && answerShape_->path == inputs.dataset ? answerShape_->records : true;
    if (outcome.shape) answerShape_ = outcome.shape;
    setInferredSchemaPath(outcome.inferredPath);
    // The file read answers otherwise: whatever shows its contract asks again.
    if (outcome.shape && outcome.shape->records != said) emit inferredSchemaPathChanged();
  }
  if (then) then(current, current ? outcome.failure : std::nullopt);
}

void WizardModel::validate() {
  const uint64_t sequence = ++validationSequence_;
  // A check reads the file again: edited in place since the run was made
  // from it, it is not the run's file any more.
  publishOwnership();
  setValidating(true);
  setValidateError(std::nullopt);
  setValidation(std::nullopt);
  // Checking an uploaded file without the contract built from it would
  // report a check that never happened.
  ensureInferredContract([this, sequence](bool current, std::optional<std::string> failure) {
    if (sequence != validationSequence_) return;  // a newer check is under way
    // The examples or their contract changed while it was built: the
    // current ones are checked instead.
    if (!current) return validate();
    if (failure) {
      setValidateError("Corvane could not build an answer contract from the answers in this file, so it was not "
                       "checked: " +
                       *failure);
      setValidating(false);
      return;
    }
    runValidation(sequence);
  });
}

std::string WizardModel::chosenModelFolder() const {
  const engine::ModelEntry* model = selectedModel();
  return model && model->localPath ? *model->localPath : std::string();
}

void WizardModel::runValidation(uint64_t sequence) {
  ValidationTag tag{sequence, {}, {}};
  tag.dataset = datasetPath_;
  tag.contract = contractPath();
  tag.seqMax = seqMax();
  tag.model = chosenModelFolder();
  tag.stamp = stampOf(tag.dataset);
  std::optional<std::string> schema;
  if (!tag.contract.empty()) schema = tag.contract;
  engine::CoreCLI cli = cli_;
  if (!tag.model.empty()) cli.baseModel = tag.model;
  runOffMain([this, tag, schema, cli = std::move(cli), run = commands_.validate, seqMax = tag.seqMax] {
    std::optional<engine::ValidateResponse> report;
    std::optional<std::string> error;
    try {
      report = run(cli, tag.dataset, schema, seqMax);
    } catch (...) {
      error = describe(std::current_exception());
    }
    return [this, tag, report = std::move(report), error = std::move(error)]() mutable {
      finishValidation(tag, std::move(report), std::move(error));
    };
  });
}

void WizardModel::finishValidation(const ValidationTag& tag, std::optional<engine::ValidateResponse> report,
                                   std::optional<std::string> error) {
  // A newer check is under way; it will land.
  if (tag.sequence != validationSequence_) return;
  // The examples or their contract changed while this one ran: its answer
  // belongs to files no longer current.
  if (tag.dataset != datasetPath_ || tag.contract != contractPath() || tag.seqMax != seqMax() ||
      tag.model != chosenModelFolder()) {
    validate();
    return;
  }
  // The file changed while it was read: what was read is neither the old
  // contents nor the new.
  if (stampOf(tag.dataset) != tag.stamp) {
    setDatasetChangedSinceCheck(true);
    validate();
    return;
  }
  if (report) {
    // Lengthening the sequence checks the rows again at the new length.
    const uint64_t before = validationSequence_;
    fitSequenceLength(tag, *report);
    if (validationSequence_ != before) return;
    setValidation(std::move(report));
    validationIsLastCheck_ = true;
    const bool changed = lastChecked_ && lastChecked_->path == tag.dataset && lastChecked_->stamp != tag.stamp;
    lastChecked_ = CheckedFile{tag.dataset, tag.stamp};
    setDatasetChangedSinceCheck(changed);
  } else {
    setValidateError(std::move(error));
  }
  setValidating(false);
}

}  // namespace app
