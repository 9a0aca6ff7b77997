#pragma once
// A pop-up menu that a screen reader calls by its accessible name. Qt names
// a combo box by its current text on Linux, so several menus of a form all
// read "Text" or "Number"; this one is read as "Type of field 2" with its
// choice as the value, and opens and closes through its accessible actions
// as the stock one does.
#include <QComboBox>

namespace app {

class NamedComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit NamedComboBox(QWidget* parent = nullptr);
  // The list it opens onto carries the menu's name.
  void showPopup() override;
};

}  // namespace app
