#pragma once
// The Ship step: the package options (name, target, where the weights come
// from), the folder chooser, the export run through the engine, its log and
// the saved package with the lines an app uses to load it. The options are
// the wizard's; the run is the engine's.
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/JobSpec.h"

class QCheckBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace engine {
class Engine;
}

namespace app {

class WizardModel;
class TextBlock;
class GlowButton;
class Panel;

class ShipStep : public QWidget {
  Q_OBJECT
 public:
  ShipStep(WizardModel& wizard, engine::Engine& engine, QWidget* parent = nullptr);

  // A package name becomes a folder, a Swift module and an import line:
  // the engine's rule, and the hint shown when `name` breaks it.
  static bool validPackageName(const std::string& name);
  static QString packageNameHint(const std::string& name = {});
  // The Swift module an app imports for the package `exportName`, as the
  // screen shows it: on one line, the characters that break or reorder a
  // line (in a name the rule refuses) written escaped.
  static QString moduleName(const std::string& exportName);
  // An http or https address with a host.
  static bool validWeightsURL(const std::string& url);
  // The address is a public hub's or code host's page, not the user's own storage.
  static bool urlLooksBorrowed(const std::string& url);
  // The four lines an app uses the package with.
  static QString usage(const std::string& exportName);
  // The bytes of a model folder's weight files (its .safetensors files), none
  // when it has none or cannot be read; and the bundling choice's detail,
  // which says that size.
  static std::optional<uint64_t> weightBytes(const std::string& modelFolder);
  // The base model folder the package is made with: the adapter run's own.
  static std::string packagedModelFolder(const engine::Engine& engine, const WizardModel& wizard);
  static QString bundleDetail(std::optional<uint64_t> weightBytes);

  engine::JobSpecInput exportInput() const;
  bool canExport() const;
  // Create the package: the folder chooser, then the export run.
  void chooseDestinationAndExport();

  // Shows the chooser it is given and answers the chosen folder, or none
  // when cancelled; tests stand in for the person at the dialog.
  using FolderChooser = std::function<std::optional<std::string>(QFileDialog&)>;
  void setFolderChooser(FolderChooser chooser) { chooser_ = std::move(chooser); }

 private:
  void refresh();
  // The refusal's box, whole on screen.
  void showRefusal();
  QWidget* buildNameAndTarget();
  QWidget* buildWeightsChoice();
  QWidget* buildActions();

  WizardModel& wizard_;
  engine::Engine& engine_;
  FolderChooser chooser_;
  std::optional<QString> refusal_;
  std::optional<QString> shownRefusal_;
  std::optional<std::string> sizedFolder_;

  QWidget* notTrained_ = nullptr;
  QWidget* body_ = nullptr;
  QWidget* recoveredNote_ = nullptr;
  TextBlock* recoveredText_ = nullptr;
  QLineEdit* nameField_ = nullptr;
  QLabel* importCaption_ = nullptr;
  TextBlock* nameProblem_ = nullptr;
  QPushButton* staticlib_ = nullptr;
  QPushButton* xcframework_ = nullptr;
  TextBlock* targetDetail_ = nullptr;
  QWidget* bundleRow_ = nullptr;
  QWidget* downloadRow_ = nullptr;
  QWidget* addressBlock_ = nullptr;
  QLineEdit* urlField_ = nullptr;
  TextBlock* borrowedWarning_ = nullptr;
  TextBlock* urlProblem_ = nullptr;
  GlowButton* createButton_ = nullptr;
  QWidget* spinner_ = nullptr;
  QCheckBox* verifyBox_ = nullptr;
  QWidget* refusalHolder_ = nullptr;
  QVBoxLayout* refusalLayout_ = nullptr;
  Panel* logPanel_ = nullptr;
  QWidget* logScroll_ = nullptr;
  QVBoxLayout* logLines_ = nullptr;
  Panel* resultPanel_ = nullptr;
  // An export Create started is under way; its outcome takes the keyboard.
  bool handToOutcome_ = false;
  TextBlock* packageName_ = nullptr;
  TextBlock* packageSize_ = nullptr;
  QLabel* usage_ = nullptr;
};

}  // namespace app
