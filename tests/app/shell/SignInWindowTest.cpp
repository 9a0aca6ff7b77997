// The "Codex Account" window's content on screen (offscreen platform): the
// real Codex tool for what it says offline (not installed when hidden from
// the search path, checking, not signed in, the browser sign-in address),
// the stand-in app server for the signed-in states, failures and sign-out.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QTest>

#include <unistd.h>

#include <fstream>

#include "AppTestSupport.h"
#include "ScratchFolder.h"
#include "TaskFixtures.h"
#include "app/shell/AssistantSettings.h"
#include "app/theme/Icons.h"
#include "app/theme/Lab.h"
#include "app/theme/TextBlock.h"
#include "assistant/CodexAppServer.h"

using namespace app;
using namespace taskfixtures;
using apptest::scratchFolder;
using assistant::CodexAppServer;

namespace {

// The real search for the tool, less the copy the set-up script puts in the
// build tree: what a machine without the Codex CLI finds.
std::optional<fs::path> searchWithoutTheBuildCopy() {
  // Candidates are tried in order and the first executable regular file wins. Both checks follow
  // symbolic links, so a link to a tool counts, and the error code keeps a path that can't be
  // examined from throwing.
  for (const fs::path& candidate : CodexAppServer::binaryCandidates()) {
    if (candidate.string().find("/npm/node_modules/") != std::string::npos) continue;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // Reached only when no candidate qualified, so the login shell's own lookup decides last.
  return CodexAppServer::loginShellLookup("command -v codex", 5);
}

// The Codex tool scripts/setup installed into the build tree.
std::optional<fs::path> realCodex() {
  // The opposite filter to the search above: only the build tree's copy counts. Without one the
  // result is empty, and the test that needs the real tool skips itself.
  for (const fs::path& candidate : CodexAppServer::binaryCandidates())
    if (candidate.string().find("/npm/node_modules/") != std::string::npos && fs::exists(candidate)) return candidate;
  return std::nullopt;
}

// Tests build options, usually with fake(), hand them to open(), then wait on what the window
// shows. The window gets only a raw pointer to the link, so the fixture owns both and must keep
// the link alive as long as the window.
class SignInWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = scratchFolder(); }
  // The window goes first because it still holds the raw pointer to the link.
  void TearDown() override {
    view.reset();
    link.reset();
  }

  // The ASSERT needs a function that returns void, so the window is left in the view field instead
  // of being returned.
  void open(AssistantSettings::Options options) {
    // Replaces any opener in the options: addresses are collected in a list the tests can check,
    // and no browser starts.
    options.openURL = [this](const QUrl& url) { opened << url; };
    view = std::make_unique<AssistantSettings>(options);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  }
  // The stand-in server with `script`, behind a link of its own.
  AssistantSettings::Options fake(const json& script, int pollMS = 60000) {
    useScript(dir / "fake", script);
    link = fakeLink();
    AssistantSettings::Options options;
    // Not owned by the options: a test that replaces the link afterwards must set this pointer
    // again before open().
    options.link = link.get();
    options.locate = [] { return std::optional<fs::path>(FAKE_CODEX_SERVER); };
    // The default of 60000 outlasts the 30000 that settlesOn() waits, so within one such wait
    // after opening, the polling timer adds no read of its own. Tests about polling pass 50 or
    // 100.
    options.pollMS = pollMS;
    return options;
  }
  // Returns as soon as the title matches, or false once the time is up. Callers wrap it in
  // ASSERT_TRUE so that later checks don't run against the wrong state.
  bool settlesOn(const QString& title, int ms = 30000) {
    return apptest::waitUntil([&] { return view->statusTitle() == title; }, ms);
  }
  // Looks buttons up by object name and passes over hidden ones, so null means "not offered now",
  // whether the button is missing or just not visible. Check for null before clicking where that
  // is in doubt.
  QAbstractButton* button(const QString& title) {
    for (auto* b : view->findChildren<QAbstractButton*>(title))
      if (b->isVisible()) return b;
    return nullptr;
  }
  // A missing block, a hidden one and a visible one without text all give the empty string, so
  // comparing with "" means that nothing can be read there.
  QString shown(const char* name) {
    auto* t = view->findChild<TextBlock*>(QString::fromLatin1(name));
    return t && t->isVisible() ? t->text() : QString();
  }
  IconView* icon() { return view->findChild<IconView*>("assistantSettings.icon"); }
  // Counts the lines of the server's record that name the method, quotes included, one per line at
  // most. If the server never ran there is no record file, the stream fails to open and the count
  // is 0.
  int accountReads() {
    int n = 0;
    std::ifstream in(dir / "fake" / "record.jsonl");
    for (std::string line; std::getline(in, line);) n += line.find("\"account/read\"") != std::string::npos;
    return n;
  }

  fs::path dir;
  std::shared_ptr<CodexAppServer> link;
  std::unique_ptr<AssistantSettings> view;
  QList<QUrl> opened;
};

// Adds the account reads to the answers for other methods, giving {"on": {"account/read": reads,
// ...}}. An "account/read" already in extra is overwritten.
json accountScript(json reads, json extra = json::object()) {
  json on = extra;
  on["account/read"] = std::move(reads);
  return json{{"on", on}};
}
// One answer, itself a list of steps: [{"result": {"account": {...}}}]. Callers wrap it in another
// array, whose entries are the answers to successive reads.
json signedIn(json account = {{"email", "ana@example.com"}, {"planType", "plus"}}) {
  return json::array({{{"result", {{"account", account}}}}});
}
// The same one-step shape as signedIn(), but with an error. The window shows the message after a
// fixed prefix, so "logout refused" becomes "Codex couldn't complete the request: logout refused".
json failing(const std::string& message) {
  return json::array({{{"error", {{"code", -32000}, {"message", message}}}}});
}

}  // namespace

TEST_F(SignInWindowTest, WithoutTheToolItSaysSoAndFindsItOnceInstalled) {
  // A home of its own: the folders the tool is looked for in are empty.
  const fs::path home = dir / "home";
  fs::create_directories(home);
  // Must be set before open(), since the window's first search for the tool already depends on it.
  ScopedEnv homeEnv("HOME", home.string());
  AssistantSettings::Options options = fake(accountScript(json::array({signedIn(json::object())})), 100);
  options.locate = searchWithoutTheBuildCopy;
  open(options);
  EXPECT_EQ(view->statusTitle(), "Checking Codex\u2026");
  EXPECT_EQ(icon()->name(), "circle.dashed");
  EXPECT_EQ(button("Log in with ChatGPT"), nullptr);
  EXPECT_EQ(button("Sign out"), nullptr);

  ASSERT_TRUE(settlesOn("Codex CLI is not installed"));
  EXPECT_EQ(icon()->name(), "exclamationmark.triangle");
  EXPECT_FALSE(view->installed());
  EXPECT_EQ(button("Log in with ChatGPT"), nullptr);
  EXPECT_EQ(button("Sign out"), nullptr);
  EXPECT_EQ(accountReads(), 0) << "no tool, no account read";

  // Installed while the window is open: the next polling step sees it.
  fs::create_directories(home / ".local" / "bin");
  fs::create_symlink(FAKE_CODEX_SERVER, home / ".local" / "bin" / "codex");
  ASSERT_TRUE(settlesOn("Signed in with ChatGPT"));
  EXPECT_EQ(shown("assistantSettings.account"), "") << "an account with neither e-mail nor plan";
  EXPECT_NE(button("Sign out"), nullptr);
}

TEST_F(SignInWindowTest, TheRealToolOfflineIsNotSignedInAndGivesTheBrowserAnAddress) {
  auto binary = realCodex();
  if (!binary) GTEST_SKIP() << "the Codex CLI was not found (scripts/setup installs @openai/codex into the build tree)";
  // Starts as an empty folder of the test's own, so that a sign-in belonging to whoever runs the
  // test doesn't stand in the way of "Not signed in".
  ScopedEnv codexHome("CORVANE_CODEX_HOME", (dir / "codex-home").string());
  fs::create_directories(dir / "codex-home");
  CodexAppServer::Options linkOptions;
  // node and the tool start cold on a busy machine; none of this waits on the network.
  linkOptions.timeouts.initialize = linkOptions.timeouts.account = linkOptions.timeouts.login = 60;
  // The link and the window each have their own search, so both are given the one path found
  // above.
  linkOptions.locate = [binary] { return binary; };
  link = std::make_shared<CodexAppServer>(linkOptions);
  AssistantSettings::Options options;
  options.link = link.get();
  options.locate = [binary] { return binary; };
  options.pollMS = 60000;
  open(options);
  EXPECT_EQ(view->statusTitle(), "Checking Codex\u2026");
  ASSERT_TRUE(settlesOn("Not signed in", 90000)) << view->statusTitle().toStdString();
  EXPECT_EQ(icon()->name(), "person.crop.circle.badge.questionmark");
  // The message after << is evaluated only when the check fails, which is when there is an error
  // to dereference.
  EXPECT_EQ(view->error(), std::nullopt) << *view->error();
  ASSERT_NE(button("Log in with ChatGPT"), nullptr);

  QTest::mouseClick(button("Log in with ChatGPT"), Qt::LeftButton);
  // The click is delivered synchronously, so the action has to be under way as soon as
  // mouseClick() returns, before any event loop runs.
  EXPECT_TRUE(view->actionRunning());
  EXPECT_FALSE(view->isEnabled()) << "nothing else can be pressed meanwhile";
  ASSERT_TRUE(apptest::waitUntil([&] { return !view->actionRunning(); }, 90000));
  EXPECT_TRUE(view->isEnabled());
  // Comes after the check that the window is enabled again, so that check holds for a failed
  // sign-in as well as a successful one.
  if (view->error()) GTEST_SKIP() << "this Codex version gave no sign-in address offline: " << *view->error();
  // An ASSERT, because the next lines index the first entry.
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0].scheme(), "https");
  EXPECT_FALSE(opened[0].host().isEmpty());
  EXPECT_EQ(view->statusTitle(), "Not signed in") << "the sign-in finishes in the browser";
}

TEST_F(SignInWindowTest, SignedInShowsTheAccountAndSignsOut) {
  open(fake(accountScript(json::array({signedIn()}), {{"account/logout", json::array({json::array({{{"result", json::object()}}})})}})));
  EXPECT_EQ(view->statusTitle(), "Checking Codex\u2026");
  EXPECT_EQ(icon()->name(), "circle.dashed");
  ASSERT_TRUE(settlesOn("Signed in with ChatGPT"));
  EXPECT_EQ(icon()->name(), "checkmark.seal.fill");
  EXPECT_EQ(shown("assistantSettings.account"), "ana@example.com \u00b7 plus");
  EXPECT_TRUE(shown("assistantSettings.privacy").contains("stay on this computer"));
  EXPECT_EQ(button("Log in with ChatGPT"), nullptr);
  QTest::mouseClick(button("Sign out"), Qt::LeftButton);
  // The only account answer in the script is a signed-in one, so this title has to come from the
  // successful logout and not from another read.
  ASSERT_TRUE(settlesOn("Not signed in"));
  EXPECT_EQ(view->error(), std::nullopt);
  EXPECT_NE(button("Log in with ChatGPT"), nullptr);
}

TEST_F(SignInWindowTest, FailuresShowTheirMessageAndAreClearedByTheNextAccount) {
  // Served in order: the first read fails, and the one asked for by "Check again" finds an
  // account.
  const json reads = json::array({failing("account store locked"), signedIn()});
  const json extra = {{"account/logout", json::array({failing("logout refused")})}};
  // The next read is the one "Check again" asks for: a polling timer would
  // read again before a loaded machine let the test look at the failure.
  open(fake(accountScript(reads, extra)));
  ASSERT_TRUE(apptest::waitUntil([&] { return view->error().has_value(); }));
  EXPECT_EQ(shown("assistantSettings.error"), "Codex couldn't complete the request: account store locked");
  EXPECT_EQ(view->statusTitle(), "Couldn\u2019t check your account");
  EXPECT_EQ(button("Sign out"), nullptr);
  ASSERT_NE(button("Check again"), nullptr);
  QTest::mouseClick(button("Check again"), Qt::LeftButton);
  ASSERT_TRUE(settlesOn("Signed in with ChatGPT"));
  EXPECT_EQ(view->error(), std::nullopt) << "a read that finds an account clears the message";
  EXPECT_EQ(shown("assistantSettings.error"), "");

  QTest::mouseClick(button("Sign out"), Qt::LeftButton);
  // Waits for the action to end and not for a title, because a refused sign-out leaves the title
  // as it was.
  ASSERT_TRUE(apptest::waitUntil([&] { return !view->actionRunning(); }));
  EXPECT_EQ(shown("assistantSettings.error"), "Codex couldn't complete the request: logout refused");
  EXPECT_EQ(view->statusTitle(), "Signed in with ChatGPT") << "a failed sign-out keeps the account";
  EXPECT_NE(button("Sign out"), nullptr);
}

TEST_F(SignInWindowTest, AnAccountThatCouldNotBeCheckedSaysWhyAndOffersToCheckAgain) {
  // Whether anyone is signed in is unknown after each of these: the window
  // must not claim "Not signed in" nor offer a sign-in, but say why and
  // check again when asked.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Each case pairs the steps answering the first read with the exact text the window must show.
  // The raw cases write the reply line themselves, since a JSON value can't be serialized with a
  // byte that isn't UTF-8. The last case also expects the terminal colour codes to be gone from
  // the message.
  struct Case {
    const char* name;
    json firstRead;
    std::string why;
  } cases[] = {
      {"a time-out", json::array({{{"sleep", 1000}}, {{"result", {{"account", nullptr}}}}}),
       "Codex timed out while checking your account."},
      {"a refusal", json::array({{{"raw", "{\"id\":$id,\"result\":{\"account\":" + deep + "}}\n"}}}),
       "Corvane refused the answer to checking your account from Codex: it nests more than 512 levels deep."},
      {"text that is not UTF-8", json::array({{{"raw", "{\"id\":$id,\"result\":{\"account\":{\"email\":\"$xff\"}}}\n"}}}),
       "Corvane refused the answer to checking your account from Codex: it holds text that is not UTF-8."},
      {"an error", failing("\u001b[31maccount store locked\u001b[0m"),
       "Codex couldn't complete the request: account store locked"},
  };
  for (const Case& c : cases) {
    AssistantSettings::Options options = fake(accountScript(json::array({c.firstRead, signedIn()})));
    // The link from fake() is dropped for one with its own time limits. No window exists yet, and
    // options.link is pointed at the new link before open().
    link.reset();
    CodexAppServer::Options linkOptions;
    // Filled by position; the second entry is the limit the time-out case runs into. That read
    // gives up after 0.5 s while the server sleeps for 1 s, so the 800 ms wait further down ends
    // at about 1.3 s, after the late answer.
    linkOptions.timeouts = {10, 0.5, 10, 10, 10, 10, 10, 2};
    linkOptions.locate = [] { return std::optional<fs::path>(FAKE_CODEX_SERVER); };
    link = std::make_shared<CodexAppServer>(linkOptions);
    options.link = link.get();
    open(options);
    ASSERT_TRUE(settlesOn("Couldn\u2019t check your account")) << c.name << ": " << view->statusTitle().toStdString();
    EXPECT_TRUE(view->accountUnknown()) << c.name;
    EXPECT_EQ(shown("assistantSettings.error").toStdString(), c.why) << c.name;
    EXPECT_EQ(icon()->name(), "exclamationmark.triangle") << c.name;
    EXPECT_EQ(button("Log in with ChatGPT"), nullptr) << c.name;
    EXPECT_EQ(button("Sign out"), nullptr) << c.name;
    // A server that answered too late answers the next read only after that.
    QTest::qWait(800);
    QAbstractButton* again = button("Check again");
    ASSERT_NE(again, nullptr) << c.name;
    EXPECT_EQ(again->accessibleName(), "Check again") << c.name;
    // Pressed through the accessible interface, as a screen reader presses it.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(again);
    ASSERT_NE(face, nullptr);
    ASSERT_NE(face->actionInterface(), nullptr);
    face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_TRUE(settlesOn("Signed in with ChatGPT", 20000)) << c.name << ": " << view->statusTitle().toStdString();
    EXPECT_FALSE(view->accountUnknown()) << c.name;
    EXPECT_EQ(view->error(), std::nullopt) << c.name << ": the check that answered clears the reason";
    EXPECT_EQ(button("Check again"), nullptr) << c.name;
    // Same order as in TearDown(), and needed in every round: the next fake() replaces the link,
    // which a window still open would be pointing to.
    view.reset();
    link.reset();
  }
}

TEST_F(SignInWindowTest, OnlyAnHttpsAddressWithAHostGoesToTheBrowser) {
  // One answer per click, in order: not https, https without a host, and one that may be opened.
  // The loop below covers exactly the first two, so its bound has to follow this list.
  const json logins = json::array({json::array({{{"result", {{"authUrl", "http://auth.example.com/start"}}}}}),
                                   json::array({{{"result", {{"authUrl", "https:///no-host"}}}}}),
                                   json::array({{{"result", {{"authUrl", "https://auth.example.com/oauth?x=1"}}}}})});
  // A null account is a successful read that found nobody, which gives "Not signed in"; a failed
  // read would leave the account unknown and offer no login button.
  open(fake(accountScript(json::array({json::array({{{"result", {{"account", nullptr}}}}})}),
                          {{"account/login/start", logins}})));
  ASSERT_TRUE(settlesOn("Not signed in"));
  for (int i = 0; i < 2; ++i) {
    QTest::mouseClick(button("Log in with ChatGPT"), Qt::LeftButton);
    ASSERT_TRUE(apptest::waitUntil([&] { return !view->actionRunning(); }));
    EXPECT_EQ(view->error(), "Codex couldn't complete the request: login did not return a browser URL");
  }
  EXPECT_TRUE(opened.isEmpty());
  QTest::mouseClick(button("Log in with ChatGPT"), Qt::LeftButton);
  ASSERT_TRUE(apptest::waitUntil([&] { return !view->actionRunning(); }));
  EXPECT_EQ(opened, QList<QUrl>{QUrl("https://auth.example.com/oauth?x=1")});
  // The accepted address also clears the message left by the two refused ones.
  EXPECT_EQ(view->error(), std::nullopt);
  EXPECT_EQ(view->statusTitle(), "Not signed in");
}

TEST_F(SignInWindowTest, PollingRunsOnlyWhileShownAndCheckingShowsOnlyOnce) {
  open(fake(accountScript(json::array({signedIn()})), 50));
  ASSERT_TRUE(apptest::waitUntil([&] { return accountReads() >= 3; })) << "read again and again while shown";
  view->hide();
  // A read under way when the window closed still ends.
  ASSERT_TRUE(apptest::waitUntil([&] { return !view->refreshing(); }));
  // Taken only once no read is under way, as a late one could otherwise still raise the count.
  const int reads = accountReads();
  // Room for six polling steps of 50 ms, so a timer still running would show up in the count.
  QTest::qWait(300);
  EXPECT_EQ(accountReads(), reads) << "no reads while the window is closed";
  view->show();
  // Checked right after show(), before another read can finish: the account known from before must
  // still be on display.
  EXPECT_FALSE(view->loading()) << "checking shows only at the first opening";
  EXPECT_EQ(view->statusTitle(), "Signed in with ChatGPT");
  ASSERT_TRUE(apptest::waitUntil([&] { return accountReads() > reads; }));
}
