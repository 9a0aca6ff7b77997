#pragma once
// The content of the "Codex Account" window: whether the Codex tool is
// installed and a ChatGPT account signed in to it, sign-in through the
// browser and sign-out, and what leaves this computer when the assistant is
// used. Talks to the Codex link only and stores nothing. While shown it
// reads the account about every 1.5 seconds, so a sign-in finished in the
// browser shows up by itself.
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "assistant/CodexAppServer.h"
#include "assistant/CodexBinaryLookup.h"

namespace app {

class GhostButton;
class IconView;
class TextBlock;

class AssistantSettings : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    assistant::CodexAppServer* link = nullptr;       // none: the shared link
    assistant::CodexBinaryLookup::Locate locate;     // none: the usual search
    std::function<void(const QUrl&)> openURL;        // none: the desktop's browser
    int pollMS = 1500;
  };

  explicit AssistantSettings(QWidget* parent = nullptr);
  explicit AssistantSettings(Options options, QWidget* parent = nullptr);

  // The view's state, for tests.
  const std::optional<assistant::CodexAccount>& account() const { return account_; }
  bool installed() const { return installed_; }
  bool loading() const { return loading_; }
  bool actionRunning() const { return actionRunning_; }
  // A check of the account is under way.
  bool refreshing() const { return refreshing_; }
  const std::optional<std::string>& error() const { return error_; }
  // The last check of the account failed (a time-out, a refusal, a server
  // that stopped): whether anyone is signed in is not known.
  bool accountUnknown() const { return accountUnknown_; }
  QString statusIcon() const;
  QString statusTitle() const;
  // "<e-mail> · <plan>", those present; empty without an account.
  QString accountLine() const;

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  void refresh();
  void refreshed();
  void signIn();
  void signOut();
  void setActionRunning(bool running);
  void render();
  assistant::CodexAppServer& link() const;

  Options options_;
  assistant::CodexBinaryLookup* lookup_;
  QTimer poll_;
  bool polling_ = false;
  bool refreshing_ = false;

  std::optional<assistant::CodexAccount> account_;
  bool installed_ = false;
  bool loading_ = true;
  bool actionRunning_ = false;
  bool accountUnknown_ = false;
  std::optional<std::string> error_;

  IconView* icon_ = nullptr;
  TextBlock* title_ = nullptr;
  TextBlock* accountText_ = nullptr;
  GhostButton* signIn_ = nullptr;
  GhostButton* signOut_ = nullptr;
  GhostButton* checkAgain_ = nullptr;
  TextBlock* errorText_ = nullptr;
};

}  // namespace app
