#pragma once
// The sheet of earlier training runs kept on this computer, newest first:
// show a run's folder in the file manager, try it on the Result step or
// package it on the Ship step without training again.
#include <QDialog>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <vector>

#include "app/shell/Step.h"
#include "engine/TrainedModelRecord.h"

namespace engine {
class Engine;
}

namespace app {

class WizardModel;

class TrainedModelsView : public QDialog {
  Q_OBJECT
 public:
  TrainedModelsView(WizardModel& wizard, engine::Engine& engine, QWidget* parent = nullptr);

  // Reopens a run: the engine selects it, the wizard takes its examples,
  // contract, settings and a package name, and jumps to `step`.
  void open(const engine::TrainedModelRecord& record, Step step);
  using QDialog::open;
  // "receipt parser v2" gives "ReceiptParserV2Kit": the first four words,
  // each capitalised, then "Kit"; "ModelKit" when there is no word.
  static QString packageName(const QString& name);
  // The name a reopened run is offered: the one it was last shipped under;
  // else packageName(), or, when another of `runs` has that name too, the
  // name of all its words, so that two runs are never offered one name.
  static QString packageName(const engine::TrainedModelRecord& record,
                             const std::vector<engine::TrainedModelRecord>& runs);
  // A card's details line, from the run's own records: "stories260K · 7
  // examples · 300 steps · 12 KB", the rows it trained and the steps its
  // adapter holds; a figure its records do not give is left out.
  static QString detailsLine(const engine::TrainedModelRecord& record);
  const std::vector<engine::TrainedModelRecord>& models() const { return models_; }
  // Whether the runs have been listed since the sheet was last shown.
  bool listed() const { return listed_; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void rebuild();
  QWidget* card(const engine::TrainedModelRecord& record);
  // Test and Package wait for a training run or an export in flight; the
  // list stays while the sheet is open, so their state follows the engine.
  void updateAvailability();
  static QString packageName(const QString& name, size_t words);

  WizardModel& wizard_;
  engine::Engine& engine_;
  std::vector<engine::TrainedModelRecord> models_;
  bool listed_ = false;
  uint64_t listing_ = 0;
  QWidget* body_ = nullptr;
  std::vector<QPointer<QWidget>> openButtons_;
  class TextBlock* unavailable_ = nullptr;
  class TextBlock* refused_ = nullptr;
};

}  // namespace app
