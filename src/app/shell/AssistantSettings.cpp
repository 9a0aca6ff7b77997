/*
 * Builds the fixed-width account panel and keeps it in step with the Codex sign-in state. While
 * the panel is shown, refresh() looks for the binary, asks the link for the account, and ends in
 * refreshed(), which arms a timer for the next round. Sign-in and sign-out run beside that loop,
 * bracketed by setActionRunning(). All these paths only write the state fields and then call
 * render(), which derives icon, texts, buttons and height from them. Answers arrive through
 * callbacks, so each one first checks that the widget still exists.
 */
#include "app/shell/AssistantSettings.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "app/theme/Icons.h"
#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"
#include "app/theme/TextBlock.h"

namespace app {

using assistant::CodexAccount;
using assistant::Result;

namespace {

TextBlock* text(const QString& s, const QFont& font, const QColor& color, const char* name = nullptr) {
  auto* t = new TextBlock(s, font, color);
  t->setAccessibleName(s);
  if (name) t->setObjectName(QString::fromLatin1(name));
  return t;
}

// Text and accessible name change together, so that assistive tools read what is on screen.
void setShownText(TextBlock* t, const QString& s) {
  t->setText(s);
  t->setAccessibleName(s);
}

// The browser gets nothing but a web page on https.
bool isBrowserAddress(const QUrl& url) {
  // The host test matters on its own: "https:page" has the right scheme but names no server, so it
  // is refused.
  return url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty();
}

}  // namespace

AssistantSettings::AssistantSettings(QWidget* parent) : AssistantSettings(Options{}, parent) {}

// The lookup reads locate from options_, not from the moved-from parameter, so options_ has to be
// declared before lookup_ in the class.
AssistantSettings::AssistantSettings(Options options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), lookup_(new assistant::CodexBinaryLookup(options_.locate, this)) {
  setObjectName(QStringLiteral("assistantSettings"));
  setFixedWidth(480);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Lab::bg);
  setPalette(pal);
  // Filled in once here, so signIn() can call openURL without testing it.
  if (!options_.openURL) options_.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  // Single shot, because refreshed() arms it again: the interval runs from the answer of a check,
  // not from its start.
  poll_.setSingleShot(true);
  connect(&poll_, &QTimer::timeout, this, [this] {
    if (polling_) refresh();
  });

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(22, 22, 22, 22);
  column->setSpacing(14);
  column->addWidget(text(QStringLiteral("Second opinion"), Lab::display(17, QFont::Bold), Lab::ink,
                         "assistantSettings.heading"));
  auto* intro = text(QStringLiteral("Corvane uses Codex for planning, example generation, and data checks. It shares "
                                    "the ChatGPT login already owned by the Codex CLI, so there is no OpenRouter key "
                                    "or Corvane assistant account."),
                     Lab::system(12.5), Lab::textLow, "assistantSettings.intro");
  intro->setLineSpacing(3);
  column->addWidget(intro);

  auto* status = new QHBoxLayout;
  status->setSpacing(9);
  icon_ = new IconView(QStringLiteral("circle.dashed"), 18, Lab::taupe);
  icon_->setObjectName(QStringLiteral("assistantSettings.icon"));
  status->addWidget(icon_, 0, Qt::AlignVCenter);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  title_ = text(QString(), Lab::system(12.5, QFont::Medium), Lab::textMid, "assistantSettings.status");
  accountText_ = text(QString(), Lab::system(11), Lab::taupe, "assistantSettings.account");
  title_->setWrapping(false);
  accountText_->setWrapping(false);
  titles->addStretch(1);
  titles->addWidget(title_);
  titles->addWidget(accountText_);
  titles->addStretch(1);
  status->addLayout(titles, 1);
  signOut_ = new GhostButton(QStringLiteral("Sign out"), QStringLiteral("rectangle.portrait.and.arrow.right"),
                             QColor(), std::nullopt, [this] { signOut(); });
  signIn_ = new GhostButton(QStringLiteral("Log in with ChatGPT"), QStringLiteral("person.crop.circle"), QColor(),
                            std::nullopt, [this] { signIn(); });
  checkAgain_ = new GhostButton(QStringLiteral("Check again"), QStringLiteral("arrow.clockwise"), QColor(),
                                std::nullopt, [this] {
                                  // A check already under way will bring its own answer. Otherwise
                                  // loading_ is set before render(), which hides this button and
                                  // shows the checking title until refreshed() clears it.
                                  if (refreshing_) return;
                                  loading_ = true;
                                  render();
                                  refresh();
                                });
  status->addWidget(signOut_, 0, Qt::AlignVCenter);
  status->addWidget(signIn_, 0, Qt::AlignVCenter);
  status->addWidget(checkAgain_, 0, Qt::AlignVCenter);
  column->addLayout(status);

  errorText_ = text(QString(), Lab::system(11.5), Lab::accentHi, "assistantSettings.error");
  column->addWidget(errorText_);
  column->addWidget(hairlineRule());
  column->addWidget(text(QStringLiteral("A sample of your examples is sent to OpenAI when you ask Codex for a plan, "
                                        "generated data, or a second opinion. Training, scoring, and the model you "
                                        "ship stay on this computer. Usage follows the limits of the signed-in "
                                        "ChatGPT plan."),
                         Lab::system(11), Lab::taupe, "assistantSettings.privacy"));
  // Has to come last, since render() touches the widgets made above and measures the finished
  // layout.
  render();
}

assistant::CodexAppServer& AssistantSettings::link() const {
  return options_.link ? *options_.link : assistant::CodexAppServer::shared();
}

// The order of the tests carries the meaning. A failed check also clears account_, so
// accountUnknown_ must be tested before it, or a failure would read as not signed in.
QString AssistantSettings::statusIcon() const {
  if (loading_) return QStringLiteral("circle.dashed");
  if (accountUnknown_) return QStringLiteral("exclamationmark.triangle");
  if (!account_) return installed_ ? QStringLiteral("person.crop.circle.badge.questionmark")
                                   : QStringLiteral("exclamationmark.triangle");
  return QStringLiteral("checkmark.seal.fill");
}

// Tests in the same order as statusIcon(), so that icon and title describe the same state.
QString AssistantSettings::statusTitle() const {
  if (loading_) return QStringLiteral("Checking Codex\u2026");
  if (accountUnknown_) return QStringLiteral("Couldn\u2019t check your account");
  if (!account_) return installed_ ? QStringLiteral("Not signed in") : QStringLiteral("Codex CLI is not installed");
  return QStringLiteral("Signed in with ChatGPT");
}

// Either part may be absent: with a plan and no email the line is the plan alone, without the
// separator.
QString AssistantSettings::accountLine() const {
  if (!account_) return {};
  QStringList parts;
  if (account_->email) parts << QString::fromStdString(*account_->email);
  if (account_->plan) parts << QString::fromStdString(*account_->plan);
  return parts.join(QStringLiteral(" \u00b7 "));
}

void AssistantSettings::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // A second show event without a hide between them must not start another check.
  if (polling_) return;
  polling_ = true;
  // A refresh still under way from before the window closed goes on polling.
  if (!refreshing_) refresh();
}

// A check under way is not cancelled. Its answer still updates the state, but refreshed() then
// finds polling_ false and leaves the timer alone.
void AssistantSettings::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  polling_ = false;
  poll_.stop();
}

void AssistantSettings::refresh() {
  refreshing_ = true;
  QPointer<AssistantSettings> self(this);
  lookup_->find([self](std::optional<std::filesystem::path> binary) {
    if (!self) return;
    self->installed_ = binary.has_value();
    if (!self->installed_) {
      // Without the binary there is nobody to ask, so the account is dropped and the state counts
      // as known; the title then says the CLI is not installed.
      self->account_.reset();
      self->accountUnknown_ = false;
      return self->refreshed();
    }
    self->link().account([self](Result<std::optional<CodexAccount>> answer) {
      if (!self) return;
      if (answer.ok()) {
        // No account leaves an earlier error of an action in place; the one
        // of a failed check is answered by this one.
        if (answer.get() || self->accountUnknown_) self->error_.reset();
        self->account_ = answer.get();
        // Cleared only after the test above has read it, because the old value tells whether
        // error_ came from a failed check. Cleared earlier, a check that found no account would
        // leave that stale error showing.
        self->accountUnknown_ = false;
      } else {
        // Signed in or not, nobody can say: neither sign-in nor sign-out is offered.
        self->account_.reset();
        self->accountUnknown_ = true;
        self->error_ = assistant::describe(answer.error());
      }
      self->refreshed();
    });
  });
}

void AssistantSettings::refreshed() {
  loading_ = false;
  refreshing_ = false;
  render();
  if (polling_) poll_.start(options_.pollMS);
}

// Success here only means the browser was sent to the login page. account_ is left alone; a later
// refresh() picks up the finished login.
void AssistantSettings::signIn() {
  setActionRunning(true);
  QPointer<AssistantSettings> self(this);
  link().beginLogin([self](Result<QUrl> address) {
    if (!self) return;
    if (address.ok() && isBrowserAddress(address.get())) {
      self->options_.openURL(address.get());
      self->error_.reset();
    } else if (address.ok()) {
      self->error_ = assistant::CodexError::rpc("login did not return a browser URL").what();
    } else {
      self->error_ = assistant::describe(address.error());
    }
    self->setActionRunning(false);
  });
}

void AssistantSettings::signOut() {
  setActionRunning(true);
  QPointer<AssistantSettings> self(this);
  link().logout([self](Result<assistant::Done> done) {
    if (!self) return;
    if (done.ok()) {
      // Dropped at once, so the panel changes without waiting for the next poll. After a failed
      // logout the account stays, and with it the button to try again.
      self->account_.reset();
      self->error_.reset();
    } else {
      self->error_ = assistant::describe(done.error());
    }
    self->setActionRunning(false);
  });
}

// Every call with true needs one with false on each outcome, or the whole panel stays disabled.
void AssistantSettings::setActionRunning(bool running) {
  actionRunning_ = running;
  render();
}

void AssistantSettings::render() {
  const bool signedIn = account_.has_value();
  icon_->setName(statusIcon());
  icon_->setColor(signedIn ? Lab::green : Lab::taupe);
  setShownText(title_, statusTitle());
  setShownText(accountText_, accountLine());
  accountText_->setVisible(signedIn);
  signOut_->setVisible(signedIn);
  // At most one of the three buttons shows, since refresh() never leaves account_ and
  // accountUnknown_ both set. With no CLI installed and the check done, none does.
  signIn_->setVisible(!signedIn && installed_ && !loading_ && !accountUnknown_);
  checkAgain_->setVisible(accountUnknown_ && !loading_);
  setShownText(errorText_, error_ ? QString::fromStdString(*error_) : QString());
  errorText_->setVisible(error_.has_value());
  // Nothing can start a second action while one runs.
  setEnabled(!actionRunning_);
  // As tall as the wrapped texts at the fixed width, so the window that
  // holds the view fits it whatever the error line says.
  layout()->activate();
  // Activating the layout first makes it count the rows just shown or hidden. The width is the 480
  // set in the constructor.
  setFixedHeight(layout()->totalHeightForWidth(width()));
}

}  // namespace app
