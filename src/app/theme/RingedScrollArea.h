#pragma once
// A scrolling box that is itself a Tab stop (the keys scroll it): one named
// object for a screen reader, with the focus ring drawn in a thin margin
// round its lines. Qt makes the viewport a focus proxy of its area, so the
// viewport, an unnamed filler, would read as focused beside the area; here
// only the area is.
#include <QScrollArea>

class QAbstractScrollArea;

namespace app {

// The viewport of `area` stops reporting the area's focus as its own.
void focusOnTheAreaOnly(QAbstractScrollArea* area);

// Every text box of the application (a QPlainTextEdit or QTextEdit) reads as
// the one focused object it is: its viewport, an unnamed filler, no longer
// reports the box's focus as its own. Clicks and typing still go to the box.
void installOneFocusedTextBox();

class RingedScrollArea : public QScrollArea {
 public:
  // `name` is what a screen reader calls the box.
  explicit RingedScrollArea(const QString& name, QWidget* parent = nullptr);

 protected:
  bool event(QEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
};

}  // namespace app
