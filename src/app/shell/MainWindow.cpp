/*
 * Builds the main window and the separate account window. The constructor sets the palette,
 * installs the content view and fills the menu bar, whose actions call the wizard, open the
 * account window or emit quitRequested for a connected receiver to act on. Gaining focus is passed
 * to the wizard, and the first show is announced by a signal. The account window is held in a
 * static slot shared by openSettingsWindow() and settingsWindow(), not in a MainWindow member.
 */
#include "app/shell/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/shell/AssistantSettings.h"
#include "app/shell/ContentView.h"
#include "app/theme/Lab.h"
#include "app/shell/WizardModel.h"

namespace app {

namespace {
// A QPointer turns null by itself when its widget is destroyed, so the next openSettingsWindow()
// would build a new window instead of using a dangling pointer.
QPointer<QWidget>& settingsSlot() {
  static QPointer<QWidget> window;
  return window;
}
}  // namespace

MainWindow::MainWindow(WizardModel& wizard, engine::Engine& engine, QWidget* parent)
    : QMainWindow(parent), wizard_(wizard) {
  setObjectName(QStringLiteral("mainWindow"));
  setWindowTitle(QStringLiteral("Corvane"));
  // The accent tint of every control in the window.
  QPalette pal = palette();
  pal.setColor(QPalette::Highlight, Lab::accent);
  pal.setColor(QPalette::Window, Lab::bg);
  setPalette(pal);
  content_ = new ContentView(wizard, engine, this);
  setCentralWidget(content_);
  buildMenus();
  // The whole window, menu bar included, fits a 1000 x 700 screen; the
  // content takes what the menu bar leaves.
  setMinimumSize(1000, 700);
}

void MainWindow::buildMenus() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  QAction* newModel = file->addAction(QStringLiteral("New Model"));
  newModel->setObjectName(QStringLiteral("menu.newModel"));
  newModel->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
  connect(newModel, &QAction::triggered, this, [this] { wizard_.restart(); });
  file->addSeparator();
  // Linux has no application menu: the account settings live in File, with
  // the shortcut the settings command has elsewhere.
  QAction* account = file->addAction(QStringLiteral("Codex Account\u2026"));
  account->setObjectName(QStringLiteral("menu.codexAccount"));
  account->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  connect(account, &QAction::triggered, this, [] { openSettingsWindow(); });
  file->addSeparator();
  QAction* quit = file->addAction(QStringLiteral("Quit"));
  quit->setObjectName(QStringLiteral("menu.quit"));
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(quit, &QAction::triggered, this, &MainWindow::quitRequested);

  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  QAction* about = help->addAction(QStringLiteral("About Corvane"));
  about->setObjectName(QStringLiteral("menu.about"));
  connect(about, &QAction::triggered, this, [this] { wizard_.restart(); });
}

void MainWindow::changeEvent(QEvent* e) {
  QMainWindow::changeEvent(e);
  // ActivationChange comes both when the window gains focus and when it loses it; isActiveWindow()
  // keeps only the gain.
  if (e->type() == QEvent::ActivationChange && isActiveWindow()) wizard_.lookAtDatasetAgain();
}

void MainWindow::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  if (shown_) return;
  // Set before the emit, so a slot that hides and shows the window again cannot cause a second
  // contentShown.
  shown_ = true;
  emit contentShown();
}

QWidget* settingsWindow() { return settingsSlot().data(); }

QWidget* openSettingsWindow() {
  QPointer<QWidget>& slot = settingsSlot();
  if (!slot) {
    // Without a parent the window is top level and is not deleted with the main window.
    // CustomizeWindowHint turns off the default decorations, leaving the title bar and close
    // button named here.
    auto* window = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                            Qt::CustomizeWindowHint);
    window->setObjectName(QStringLiteral("codexAccountWindow"));
    window->setWindowTitle(QStringLiteral("Codex Account"));
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    // While this window is visible it counts as an open one, so closing the main window first does
    // not set off Qt's quit on last window closed.
    window->setAttribute(Qt::WA_QuitOnClose, true);
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new AssistantSettings);
    // The window is held at its size hint: the user cannot resize it, and it follows the content
    // when that grows or shrinks.
    column->setSizeConstraint(QLayout::SetFixedSize);
    // The size must be settled before centring, which subtracts half of it: on a 1920 x 1080 area
    // at 0, 0 the centre is 959, 539, so a 400 x 300 window moves to 759, 389.
    window->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    slot = window;
  }
  slot->show();
  // show() does nothing for a window already visible behind another; raising and activating bring
  // it to the front.
  slot->raise();
  slot->activateWindow();
  return slot.data();
}

}  // namespace app
