#pragma once
// What the Data step's example panels (seed set, uploaded file, check part,
// generation notes) share: a block that rebuilds itself when what it shows
// changes, text that a screen reader can read, and the error of an action
// shown beside the control that took it.
#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>

#include "app/theme/TextBlock.h"
#include "lm/Chat.h"

namespace assistant {
class ExampleGenerationModel;
}

namespace app {

class DataFrame;
class ChangeCoalescer;
class WizardModel;

// Holds one content widget made by `build`. After any burst of published
// changes of the watched objects it asks `key` what the content depends on,
// and builds it afresh only when that answer changed, so typing into an
// editor of the content (which publishes a change of the text alone) keeps
// the editor and its focus.
class LiveBox : public QWidget {
  Q_OBJECT
 public:
  LiveBox(QWidget* parent, std::function<std::string()> key, std::function<QWidget*()> build);
  // Every signal of `source` whose name ends in "Changed".
  LiveBox* watch(QObject* source);
  // Builds the content again now, whatever the key says.
  void rebuild();
  QWidget* content() const { return content_; }
  // Builds the content again when the key changed.
  void refreshIfChanged();

 private:
  std::function<std::string()> key_;
  std::function<QWidget*()> build_;
  std::string lastKey_;
  QWidget* content_ = nullptr;
  ChangeCoalescer* coalescer_;
};

// After a change without a signal of its own (the step's view-local state):
// every LiveBox under `root` looks again, from the event loop.
void refreshLivePanels(QWidget* root);

// A plain button showing one symbol, no bezel: a hover help text, and an
// accessible name of its own since it shows no words.
class SymbolButton : public QAbstractButton {
  Q_OBJECT
 public:
  SymbolButton(const QString& symbol, qreal size, const QColor& color, QFont::Weight weight,
               const QString& accessibleName, const QString& help, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString symbol_;
  qreal size_;
  QColor color_;
  QFont::Weight weight_;
};

// The first input of examples just adopted becomes the sample input of the
// wizard (suggested and current) and of the engine.
// `earlier`: the conversation before the input, for a row of several exchanges.
void adoptBaselineInput(DataFrame& step, const std::string& input, const lm::Conversation& earlier = {});
// Forgets the second opinion of the earlier examples (when there is one).
void resetReview(DataFrame& step);
// The second opinion on the user's own file or on the seed set the assistant
// wrote, started only on the user's request (`automatic` false): a check
// finishing sends no examples off this computer.
void runReview(DataFrame& step, bool automatic);

// A numbered heading of one of the guided steps on the add and check parts.
QWidget* guidedStepHeading(int number, const QString& title, const QString& subtitle);

// A wrapping text block whose accessible name is its text.
TextBlock* readableText(const QString& text, const QFont& font, const QColor& color, qreal lineSpacing = 0);

// What the check says of a training file found changed since its last
// check: while it is read again, or in the report of that reading; empty
// when it has not changed.
QString datasetChangedText(const WizardModel& wizard, bool reading);

// The Data step a widget of its panels sits in (none while it is not placed).
DataFrame* owningDataFrame(QWidget* widget);

// Sources of the step's one-line error: which action set it, so that the
// panel holding that action shows it too.
namespace InferErrorSource {
inline const QString seedAccept = QStringLiteral("seed.accept");
inline const QString fullAccept = QStringLiteral("fullSet.accept");
inline const QString heldOut = QStringLiteral("heldOut.choose");
}  // namespace InferErrorSource

// The step's error when `source` set it, as an error box; null otherwise.
QWidget* inferErrorBox(const DataFrame& step, const QString& source);
// The key part for that error, for a LiveBox key.
std::string inferErrorKey(const DataFrame& step, const QString& source);

// The key of what the generation notes and panels show of a model (its state
// kind, batch rows by id, rejections and thin fields), without the texts of
// the rows, which the user edits in place.
std::string generationKey(const assistant::ExampleGenerationModel& model);
}  // namespace app
