#pragma once
// The theme's shared controls: the caption `LabLabel`, the window background
// `LabBackground` with its grain, the card `Panel`, the press feedback every
// button shares, the primary `GlowButton`, the secondary `GhostButton`, the
// expandable `DisclosureRow` and the brand mark `SealMark`.
#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QSlider>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QVBoxLayout;
class QVariantAnimation;

namespace app {

class IconView;
class TextBlock;

// `text` as the widgets show it: terminal escapes and control characters
// removed, ill-formed characters replaced, by the same cleaner the assistant's
// texts go through. Texts from files and models may hold anything; the
// theme's text widgets pass every text through here.
QString shownText(const QString& text);

// A label that shows its text as it is (never as markup, and through
// shownText), in a font and colour.
QLabel* plainLabel(const QString& text, const QFont& font, const QColor& color);
void setTextColor(QWidget* w, const QColor& color);
// Sets the Tab order of the controls under `root` to their reading order: the
// order of its layouts, row by row, each widget's own content before the
// next widget. Parts built later than their neighbours otherwise come last.
void followReadingOrder(QWidget* root);
// A horizontal line 1 high in `Lab.hairline`.
QWidget* hairlineRule();

// A two-way binding to a value its caller owns.
template <class T>
struct Binding {
  std::function<T()> get;
  std::function<void(T)> set;
};

// The caption above panels, lists and fields: upper case, mono 10 medium,
// 2 points of tracking.
class LabLabel : public QLabel {
  Q_OBJECT
 public:
  explicit LabLabel(const QString& text, const QColor& color = QColor(), QWidget* parent = nullptr);
  void setLabelText(const QString& text);
  const QString& sourceText() const { return source_; }

 private:
  QString source_;
};

// One dot of the background grain, in points of the surface.
struct GrainDot {
  qreal x, y, opacity;
};
namespace LabGrain {
// The dots for a w x h surface: one per 1,100 square points, from a fixed
// seed, so one size always gives one pattern.
std::vector<GrainDot> dots(qreal w, qreal h);
void paint(QPainter& p, qreal w, qreal h);
}  // namespace LabGrain

// `Lab.bg` with the grain over it at opacity 0.03; a container for content.
class LabBackground : public QWidget {
  Q_OBJECT
 public:
  explicit LabBackground(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QImage grain_;
};

// The card framing every titled block of a step.
class Panel : public QFrame {
  Q_OBJECT
 public:
  explicit Panel(std::optional<QString> label = std::nullopt, QWidget* parent = nullptr);
  // The column under the caption; callers add their content here.
  QVBoxLayout* body() const { return body_; }
  void addWidget(QWidget* w);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QVBoxLayout* body_;
};

// Base of every themed button: shows its face scaled to 0.98 while pressed,
// eased out over 0.12 s, and keeps the private hover flag.
class LabButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit LabButton(QWidget* parent = nullptr);
  bool hovering() const { return hovering_; }
  // Off for the plain buttons, which show no press effect.
  void setPressScales(bool on) { pressScales_ = on; }

 protected:
  virtual void paintFace(QPainter& p) = 0;
  // Whether entering sets the hover flag (only while enabled, for the two
  // action buttons).
  virtual bool hoverCounts() const { return isEnabled(); }
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void changeEvent(QEvent*) override;
  virtual void stateChanged() {}

 private:
  void animateScale(qreal to);
  bool hovering_ = false;
  bool pressScales_ = true;
  qreal scale_ = 1;
  QVariantAnimation* press_;
};

// The primary action of a screen.
class GlowButton : public LabButton {
  Q_OBJECT
 public:
  GlowButton(const QString& title, std::optional<QString> icon = std::nullopt, bool enabled = true,
             bool fullWidth = false, std::optional<QString> id = std::nullopt,
             std::function<void()> action = {}, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  QString title() const { return text(); }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintFace(QPainter& p) override;
  void stateChanged() override;

 private:
  std::optional<QString> icon_;
  std::optional<QString> id_;
};

// A secondary action; disabled through the enclosing widgets' enabled state.
class GhostButton : public LabButton {
  Q_OBJECT
 public:
  GhostButton(const QString& title, std::optional<QString> icon = std::nullopt, QColor tint = QColor(),
              std::optional<QString> id = std::nullopt, std::function<void()> action = {},
              QWidget* parent = nullptr);
  QString title() const { return text(); }
  QColor tint() const { return tint_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintFace(QPainter& p) override;

 private:
  std::optional<QString> icon_;
  QColor tint_;
};

// An expandable section header; the content is built only while expanded.
class DisclosureRow : public QWidget {
  Q_OBJECT
 public:
  DisclosureRow(const QString& title, Binding<bool> expanded, QColor tint,
                std::function<QWidget*()> content, QWidget* parent = nullptr);
  QWidget* content() const { return content_; }
  QAbstractButton* header() const { return header_; }
  // Follows the caller's value after it changed elsewhere.
  void sync();

 private:
  void toggle();
  Binding<bool> expanded_;
  std::function<QWidget*()> build_;
  QAbstractButton* header_;
  QWidget* content_ = nullptr;
  QVariantAnimation* turn_;
};

// A slider that shows the focus ring round its groove and handle, as every
// control that takes the keyboard does; the style alone draws none.
class LabSlider : public QSlider {
  Q_OBJECT
 public:
  explicit LabSlider(Qt::Orientation orientation, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The square brand mark: the signal gradient with a white seal and check.
class SealMark : public QWidget {
  Q_OBJECT
 public:
  SealMark(qreal size, qreal corner, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  qreal size_, corner_;
};

}  // namespace app
