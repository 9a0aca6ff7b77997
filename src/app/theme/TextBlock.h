#pragma once
// A block of plain text drawn with the theme's extras that QLabel lacks:
// extra line spacing, a line limit with an ellipsis, middle elision on one
// line, and runs of different colour and weight. The text is never read as
// markup, so it is safe for text from files, models or the assistant.
#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>
#include <vector>

class QTextLayout;

namespace app {

class TextBlock : public QWidget {
  Q_OBJECT
 public:
  struct Run {
    QString text;
    QColor color;
    bool bold = false;
  };

  // The most characters a block holds; a longer text is cut and ended with
  // "…". Every layout pass lays the whole text out on the GUI thread, so a
  // block must stay small whatever it is given; texts from outside are cut
  // far shorter before they get here.
  static constexpr qsizetype kLongestText = 20000;

  TextBlock(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);

  void setText(const QString& text);
  void setRuns(std::vector<Run> runs);
  void setColor(const QColor& color);
  void setLineSpacing(qreal extra);
  void setAlignment(Qt::Alignment alignment);  // Qt::AlignLeft or Qt::AlignHCenter
  void setMaxLines(int lines);                 // 0: no limit; the last line ends in an ellipsis
  void setWrapping(bool wrap);                 // false: one line, shortened per elideMode
  void setElideMode(Qt::TextElideMode mode);
  // The text is laid out at most this wide, placed in the widget by the
  // alignment; the widget itself may be wider.
  void setMaxTextWidth(int width);
  int textWidth() const;

  QString text() const { return text_; }  // as held: cut past kLongestText
  // The text as drawn at the current width (after elision), for tests.
  QString displayedText() const;

  bool hasHeightForWidth() const override { return wrap_; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent* e) override;

 private:
  struct Line {
    QString text;      // set when the line is drawn elided
    int start = 0;
    int length = 0;
    qreal y = 0;
    qreal width = 0;
  };
  struct Laid {
    std::vector<Line> lines;
    qreal height = 0;
  };
  Laid layOut(qreal width, QTextLayout& layout) const;
  void prepare(QTextLayout& layout) const;
  qreal naturalWidth() const;
  qreal blockLeft() const;

  QString text_;
  std::vector<Run> runs_;
  QFont font_;
  QColor color_;
  qreal lineSpacing_ = 0;
  Qt::Alignment alignment_ = Qt::AlignLeft;
  int maxLines_ = 0;
  bool wrap_ = true;
  Qt::TextElideMode elide_ = Qt::ElideRight;
  int maxTextWidth_ = QWIDGETSIZE_MAX;
};

}  // namespace app
