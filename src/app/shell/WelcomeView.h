#pragma once
// The page the window shows while the wizard is not started: brand, a button
// to the trained-models sheet, the headline, three step cards joined by
// arrows, example uses and the call to action that starts the wizard.
#include "app/theme/LabControls.h"

class QScrollArea;

namespace app {

class WizardModel;

class WelcomeView : public LabBackground {
  Q_OBJECT
 public:
  explicit WelcomeView(WizardModel& wizard, QWidget* parent = nullptr);
  QScrollArea* scrollArea() const { return scroll_; }
  // The centred column that holds everything (for layout checks).
  QWidget* column() const { return column_; }

 private:
  QWidget* topBar();
  QWidget* headline();
  QWidget* steps();
  QWidget* generalizer();
  QWidget* cta();

  WizardModel& wizard_;
  QScrollArea* scroll_;
  QWidget* column_;
};

}  // namespace app
