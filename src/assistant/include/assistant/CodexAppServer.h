#pragma once
// The one link to the Codex app server: a long-lived `codex app-server --stdio`
// child exchanging one JSON object per line over its standard input and
// output. It owns the child, matches responses to requests by id, queues
// notifications for the one reader that takes them, times out requests and
// waits, fails every waiting call when the child exits, and lets one
// assistant turn run at a time. Lives on the GUI thread; every operation
// completes through its callback there.
#include <QObject>
#include <QUrl>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/AssistantBackend.h"
#include "assistant/Async.h"
#include "assistant/CappedLog.h"

class QProcess;

namespace assistant {

// The link's failures; what() is the sentence the user is shown unchanged.
struct CodexError : std::runtime_error {
  enum class Kind { rpc, timedOut, binaryMissing, signedOut, exited, emptyResponse, refused, linkEnded };
  Kind kind;
  // rpc: the message; timedOut: what was waited for; refused: what was
  // refused; linkEnded: why the link was ended
  std::string detail;

  static CodexError rpc(std::string message);
  static CodexError timedOut(std::string what);
  static CodexError binaryMissing();
  static CodexError signedOut();
  static CodexError exited();
  static CodexError emptyResponse();
  // A message nested too deep to take; `what` names it in the user's words
  // ("the answer to checking your account", "a progress message").
  static CodexError refused(std::string what);
  // A message holding bytes that are not UTF-8 (kind refused).
  static CodexError notUtf8(std::string what);
  // An answer longer than `limit` bytes (kind refused).
  static CodexError tooLong(std::string what, size_t limit);
  // The link ended the child for what it sent; `why` says what that was.
  static CodexError linkEnded(std::string why);

 private:
  CodexError(Kind k, std::string d, const std::string& description)
      : std::runtime_error(description), kind(k), detail(std::move(d)) {}
};

// Present means signed in, whatever the two fields hold.
struct CodexAccount {
  std::optional<std::string> email;
  std::optional<std::string> plan;  // "planType"
  bool operator==(const CodexAccount&) const = default;
};

class CodexAppServer : public QObject {
  Q_OBJECT
 public:
  // A request that holds text which is not UTF-8 is not sent; it fails with this.
  static constexpr const char* kNotUtf8 = "Corvane couldn't send this to Codex: it holds text that is not UTF-8.";

  // What the link holds of the server's output at most: one line, and the
  // notifications nobody has read yet. Past either the child is ended, so a
  // server that never ends a line or floods the link cannot use up memory.
  static constexpr size_t kLongestLine = size_t{16} << 20;
  static constexpr size_t kMostUnreadEvents = 4096;
  static constexpr size_t kMostUnreadBytes = size_t{64} << 20;
  // The longest answer a turn takes. The largest any request asks for is a
  // few dozen kilobytes; every step after the turn reads the answer whole on
  // the GUI thread, so a longer one is refused before anything reads it.
  static constexpr size_t kLongestAnswer = size_t{1} << 20;
  // Lines from this long on are read off the GUI thread. A line past
  // kLongestMessage is longer than any answer the link takes, written out
  // (its text escaped) with room to spare: only its outline is kept.
  static constexpr size_t kReadOffThread = size_t{256} << 10;
  static constexpr size_t kLongestMessage = 2 * kLongestAnswer;
  // What the application log keeps of each child's error output: its first
  // and its last lines, each cut to kServerMessageCharacters, and a count of
  // the lines and bytes left out between them.
  static constexpr size_t kStderrFirstLines = 100;
  static constexpr size_t kStderrLastLines = 20;
  // Of the messages refused for one reason, the first this many are logged
  // one by one; the rest are counted, and the count is logged when the turn
  // or the child ends.
  static constexpr size_t kRefusalsLogged = 5;

  // In seconds. The defaults are the link's; tests shorten them.
  struct Timeouts {
    double initialize = 10;
    double account = 10;
    double login = 15;
    double logout = 10;
    double threadStart = 20;
    double turnStart = 20;
    double event = 240;        // the longest silence a turn waits through
    double shellLookup = 5;    // the login shell asked where codex and node are
  };
  struct Options {
    Timeouts timeouts;
    // Where the executable is; none means resolveBinary(). Tests point it
    // at a stand-in server, or at nothing.
    std::function<std::optional<std::filesystem::path>()> locate;
  };

  CodexAppServer();
  explicit CodexAppServer(Options options, QObject* parent = nullptr);
  ~CodexAppServer() override;

  // The process-wide link, made on first use (on the GUI thread) and kept
  // until the process ends; its child then sees its input close and exits.
  static CodexAppServer& shared();

  // ---- finding and preparing (no instance needed, any thread, may block) ----

  // The first executable of binaryCandidates(), else what the login shell
  // finds with `command -v codex`.
  static std::optional<std::filesystem::path> resolveBinary(double shellTimeoutSeconds = 5);
  // ~/.local/bin, ~/.codex/bin, npm's global bin/, /usr/local/bin, /usr/bin,
  // then the copy the set-up script installs in the build tree.
  static std::vector<std::filesystem::path> binaryCandidates();
  // `$SHELL -lc <command>` (the user's own search path) with input from
  // /dev/null; its trimmed output when that names an executable file. A
  // shell that does not answer within the time-out is killed: none.
  static std::optional<std::filesystem::path> loginShellLookup(const std::string& command, double timeoutSeconds);
  // PATH for the child: the application's, with node's folder added when no
  // folder on it holds node (the npm launcher runs under node).
  static std::string childPath(const std::filesystem::path& binary, double shellTimeoutSeconds);
  // CORVANE_CODEX_HOME (a leading "~" expanded), used as it is; otherwise
  // ~/.corvane/codex, created, with auth.json linked to the Codex tool's own
  // when it has none. Throws std::filesystem::filesystem_error.
  static std::filesystem::path preparedHome();
  // An empty folder only this user can read, in the workspace, that turns
  // run in so the agent sees nothing of the machine. Throws filesystem_error.
  static std::filesystem::path preparedTurnFolder();

  // ---- account (no turn lock) ----
  void account(Callback<std::optional<CodexAccount>> done);
  // The browser sign-in address; only an https address is given out.
  void beginLogin(Callback<QUrl> done);
  void logout(Callback<Done> done);

  // ---- the assistant turn (CodexTurn.cpp) ----
  void complete(const AssistantRequest& request, Callback<AssistantRawResponse> done);

  // ---- transport, used by the turn and the account operations ----
  void ensureStarted(Callback<Done> done);
  void request(const std::string& method, nlohmann::json params, double timeoutSeconds,
               Callback<nlohmann::json> done);
  // The oldest unread notification. One nested deeper than
  // jsontext::kDeepestNesting, or holding bytes that are not UTF-8, arrives
  // as its outline: "method", the members of "params" that are no array or
  // object, and "refused": true (with "notUtf8": true for the latter; a
  // line past kLongestMessage likewise, with "tooLong": true). With
  // nothing queued and no child to write one, fails at once (exited).
  void nextEvent(double timeoutSeconds, Callback<nlohmann::json> done);
  // Drops the unread notifications (a turn opening a fresh thread, which no
  // earlier one can be about).
  void discardEvents();
  void acquireTurn(std::function<void()> resume);
  void releaseTurn();

  // What the answer to a request is about, in the user's words: "checking
  // your account" for account/read, "your request" for turn/start.
  static std::string requestSubject(const std::string& method);
  // How a refusal names a notification.
  static constexpr const char* kProgressMessage = "a progress message";

  const Timeouts& timeouts() const { return options_.timeouts; }
  bool hasChild() const { return process_ != nullptr; }
  qint64 childProcessId() const;

 private:
  void launch(const std::optional<std::filesystem::path>& binary, const std::string& path);
  void greet();
  void finishStart(std::exception_ptr error);
  void stopChild(std::exception_ptr why = nullptr);
  void endLink(const CodexError& why);
  void send(const nlohmann::json& message);
  void consume(QProcess* from, const QByteArray& chunk);
  void dispatch(const nlohmann::json& message, size_t bytes);
  // A line read: a message, the outline of one refused, or nothing to take.
  struct ReadLine {
    enum class Kind { nothing, message, tooDeep, notUtf8, tooLong };
    Kind kind = Kind::nothing;
    nlohmann::json value;
  };
  static ReadLine readLine(const std::string& line);
  void readLines();
  void take(const ReadLine& read, size_t bytes);
  void forgetLines();
  void refuse(nlohmann::json outline, ReadLine::Kind why, size_t bytes);
  void logErrorOutput(QProcess* from, const QByteArray& chunk);
  void finishErrorLine();
  // The child's end or a turn's: the counts of what was left out of the log.
  void endErrorOutput();
  void logRefusal(const std::string& text, size_t bytes);
  void endRefusals();
  static CappedLog errorOutputLog();
  void queueEvent(nlohmann::json message, size_t bytes);
  void processExited(QProcess* which, std::exception_ptr why = nullptr);
  void timeoutRequest(int64_t id, const std::string& method);
  void timeoutEvent(uint64_t token);
  void accountRequest(const std::string& method, nlohmann::json params, double timeout,
                      Callback<nlohmann::json> done);

  Options options_;
  QProcess* process_ = nullptr;
  bool greeted_ = false;
  std::string readBuffer_;
  // Lines split off and not yet taken, oldest first; one at a time is read
  // on a worker, and the child's exit waits until all are taken.
  std::deque<std::string> unread_;
  bool reading_ = false;
  QProcess* exitedChild_ = nullptr;
  uint64_t childNumber_ = 0;
  int64_t nextID_ = 1;
  struct Pending {
    std::string method;
    Callback<nlohmann::json> done;
  };
  std::map<int64_t, Pending> pending_;
  struct Event {
    nlohmann::json message;
    size_t bytes;  // of its line
  };
  std::deque<Event> events_;
  size_t eventBytes_ = 0;
  struct EventWaiter {
    uint64_t token;
    Callback<nlohmann::json> resume;
  };
  std::optional<EventWaiter> eventWaiter_;
  uint64_t nextToken_ = 1;
  bool turnBusy_ = false;
  std::deque<std::function<void()>> turnWaiters_;
  // Callers that asked for a child while one is being found, launched and
  // greeted; all of them hear how that start ended.
  bool starting_ = false;
  std::vector<Callback<Done>> startWaiters_;
  // The error output of the running child, as far as the log keeps it.
  struct ErrorOutput {
    std::string partial;  // an unfinished line, at most a line's worth of it
    size_t partialBytes = 0;
    CappedLog lines = errorOutputLog();
  };
  ErrorOutput errorOutput_;
  // The refusals of the running child, by their text.
  std::map<std::string, CappedLog> refusals_;
};

}  // namespace assistant
