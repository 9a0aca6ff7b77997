#pragma once
// The content of the one window: the welcome screen until the wizard starts,
// then the rail of steps on the left and the current step's screen with the
// footer on the right; it presents the trained-models sheet and keeps the
// Task step's planning model for its whole life.
#include <QStackedWidget>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

#include "app/shell/NavigationRules.h"
#include "app/shell/Step.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace engine {
class Engine;
}

namespace assistant {
class PlanModel;
}

namespace app {

class WizardModel;
using assistant::PlanModel;
class WelcomeView;
class TrainedModelsView;
class GhostButton;
class GlowButton;
class TextBlock;
class StepRow;
class PartRow;
class BusyIndicator;
class KeyboardFocus;

EngineState engineStateOf(const engine::Engine& engine, const WizardModel& wizard);

class ContentView : public QStackedWidget {
  Q_OBJECT
 public:
  ContentView(WizardModel& wizard, engine::Engine& engine, QWidget* parent = nullptr);
  ~ContentView() override;

  PlanModel& plan() const { return *plan_; }
  WelcomeView* welcome() const { return welcome_; }
  QWidget* wizardBody() const { return wizardBody_; }
  QWidget* stepBody() const { return stepBody_; }
  TrainedModelsView* sheet() const { return sheet_; }
  // Brings every view in line with the wizard and the engine now (normally
  // done from the event loop after each burst of changes).
  void refresh();

 protected:
  // Tab and Shift+Tab follow the reading order: rail, the step's controls
  // top to bottom, the footer.
  bool focusNextPrevChild(bool next) override;

 private:
  QWidget* buildRail();
  QWidget* buildDetail();
  QWidget* buildFooter();
  void rebuildSubsteps();
  // False when the step shown already was the current one.
  bool showStep();
  void syncSheet();
  NavigationRules rules();

  WizardModel& wizard_;
  engine::Engine& engine_;
  std::unique_ptr<PlanModel> plan_;
  EngineState engineState_;
  KeyboardFocus* keyboard_ = nullptr;
  QWidget* rail_ = nullptr;
  QWidget* footer_ = nullptr;
  std::optional<DataStepPart> shownPart_;

  WelcomeView* welcome_ = nullptr;
  QWidget* wizardBody_ = nullptr;
  std::vector<StepRow*> stepRows_;
  QVBoxLayout* substepsLayout_ = nullptr;
  std::vector<PartRow*> partRows_;
  std::optional<DatasetOrigin> substepsFor_;
  QLabel* marker_ = nullptr;
  QScrollArea* stepArea_ = nullptr;
  QWidget* stepBody_ = nullptr;
  std::optional<Step> shownStep_;
  BusyIndicator* spinner_ = nullptr;
  TextBlock* status_ = nullptr;
  GhostButton* back_ = nullptr;
  GlowButton* next_ = nullptr;
  TrainedModelsView* sheet_ = nullptr;
};

}  // namespace app
