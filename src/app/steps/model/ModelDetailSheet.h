#pragma once
// The sheet that tells the user what one catalogue model is: its name and
// id, whether it can be used, its summary, why it cannot be picked when it
// cannot, its key numbers, what it is good at and what is worth knowing,
// with "Use this model" for a model that is ready.
#include <QDialog>
#include <QString>
#include <functional>
#include <utility>
#include <vector>

#include "engine/CatalogModels.h"

namespace app {

// The capsule saying "READY", "INCOMPLETE" (a folder of the user's the
// catalogue found wanting) or "COMING SOON", shared by the Model step's
// cards and the sheet; drawn at `opacity` (the cards of models that are not
// ready are dimmed as a whole).
QWidget* modelStatusTag(const engine::ModelEntry& model, qreal opacity = 1);

class ModelDetailSheet : public QDialog {
  Q_OBJECT
 public:
  ModelDetailSheet(engine::ModelEntry model, std::function<void()> onUse, QWidget* parent = nullptr);
  const engine::ModelEntry& model() const { return model_; }

  // The rows of "The numbers", label then value.
  static std::vector<std::pair<QString, QString>> specRows(const engine::ModelEntry& model);
  // A model folder the catalogue can read but not use as it stands (a file
  // or a config key missing): its notes say what it found.
  static bool incomplete(const engine::ModelEntry& model);
  // "Ready", "Incomplete" or "Coming soon": what the capsule and the card say.
  static QString statusText(const engine::ModelEntry& model);

 private:
  QWidget* header();
  QWidget* content();
  QWidget* footer();

  engine::ModelEntry model_;
  std::function<void()> onUse_;
};

}  // namespace app
