// The Codex link's transport: the child, the message framing, request and
// response matching, the notification queue, the turn lock and the account
// operations built on them.
#include "assistant/CodexAppServer.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QPromise>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThreadPool>
#include <QTimer>

#include <cmath>
#include <map>
#include <memory>

#include "assistant/Host.h"
#include "assistant/JsonText.h"
#include "assistant/ServerText.h"
#include "assistant/Text.h"
#include "base/Plural.h"
#include "base/Utf8.h"

namespace assistant {
namespace fs = std::filesystem;
using nlohmann::json;

// ---------------------------------------------------------------- errors

CodexError CodexError::rpc(std::string message) {
  // Most messages are the server's own words, of any length and bytes.
  message = serverText(message, kServerMessageCharacters);
  std::string text = "Codex couldn't complete the request: " + message;
  return CodexError(Kind::rpc, std::move(message), text);
}
CodexError CodexError::timedOut(std::string what) {
  std::string text = "Codex timed out while " + what + ".";
  return CodexError(Kind::timedOut, std::move(what), text);
}
CodexError CodexError::binaryMissing() {
  return CodexError(Kind::binaryMissing, {}, "Codex isn't installed. Install the Codex CLI, then reopen Corvane.");
}
CodexError CodexError::signedOut() {
  return CodexError(Kind::signedOut, {}, "Sign in with ChatGPT through Codex Account\u2026 in Corvane's File menu first.");
}
CodexError CodexError::exited() {
  return CodexError(Kind::exited, {}, "Codex stopped unexpectedly. Try the request again.");
}
CodexError CodexError::emptyResponse() {
  return CodexError(Kind::emptyResponse, {}, "Codex finished without returning an answer.");
}
CodexError CodexError::refused(std::string what) {
  std::string text = jsontext::tooDeepMessage(what);
  return CodexError(Kind::refused, std::move(what), text);
}
CodexError CodexError::notUtf8(std::string what) {
  std::string text = "Corvane refused " + what + " from Codex: it holds text that is not UTF-8.";
  return CodexError(Kind::refused, std::move(what), text);
}
CodexError CodexError::tooLong(std::string what, size_t limit) {
  std::string text = "Corvane refused " + what + " from Codex: it is longer than " +
                     (limit >= (size_t{1} << 20) ? std::to_string(limit >> 20) + " MB"
                                                 : std::to_string(limit >> 10) + " KB") +
                     ".";
  return CodexError(Kind::refused, std::move(what), text);
}
CodexError CodexError::linkEnded(std::string why) {
  std::string text = "Corvane ended the link to Codex because " + why + ". Try the request again.";
  return CodexError(Kind::linkEnded, std::move(why), text);
}

namespace {

template <class T>
Result<T> failed(const CodexError& e) {
  return Result<T>::failure(std::make_exception_ptr(e));
}

int milliseconds(double seconds) {
  double ms = std::ceil(seconds * 1000.0);
  if (!(ms > 0)) return 0;
  return ms > 2e9 ? 2000000000 : static_cast<int>(ms);
}

std::string clientVersion() {
  std::string version = QCoreApplication::applicationVersion().toStdString();
  return version.empty() ? "0.5.0" : version;
}

// The error text of a response's error object.
std::string rpcMessage(const json& error) {
  std::string text = "unknown JSON-RPC error";
  if (auto it = error.find("message"); it != error.end() && it->is_string()) text = it->get<std::string>();
  if (auto it = error.find("data"); it != error.end())
    text += " (" + (it->is_string() ? it->get<std::string>() : it->dump()) + ")";
  return text;
}

// The top of a message nested too deep to take whole: its members that are
// no array or object ("id", "method"), and the same of its "params"
// ("threadId", "turnId") but for long texts. The reader keeps no more than
// that, however deep or long the rest goes.
json outline(const std::string& line) {
  json::parser_callback_t keep = [](int depth, json::parse_event_t event, json&) {
    if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) return depth <= 1;
    return true;
  };
  json top = json::parse(line, keep, false);
  if (top.is_discarded() || !top.is_object()) return json::object();
  if (auto params = top.find("params"); params != top.end() && params->is_object()) {
    json kept = json::object();
    for (auto it = params->begin(); it != params->end(); ++it)
      if (!it->is_structured() && !it->is_discarded() && !(it->is_string() && it->get_ref<const std::string&>().size() > 1024))
        kept[it.key()] = *it;
    *params = std::move(kept);
  }
  return top;
}

std::string sizeText(size_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

}  // namespace

// ---------------------------------------------------------------- lifetime

CodexAppServer::CodexAppServer() : CodexAppServer(Options{}) {}

CodexAppServer::CodexAppServer(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
  if (!options_.locate) {
    double wait = options_.timeouts.shellLookup;
    options_.locate = [wait] { return resolveBinary(wait); };
  }
  // A child that lives as long as the application ends with it: the last
  // lines of its error output and the counts are written then.
  if (auto* app = QCoreApplication::instance())
    connect(app, &QCoreApplication::aboutToQuit, this, [this] { endErrorOutput(); });
}

CodexAppServer::~CodexAppServer() {
  if (!process_) return;
  QObject::disconnect(process_, nullptr, this, nullptr);
  process_->kill();
  process_->waitForFinished(1000);
}

CodexAppServer& CodexAppServer::shared() {
  // Never destroyed: the link outlives every caller, and at exit the child
  // sees its standard input close and ends by itself.
  static CodexAppServer* instance = new CodexAppServer();
  return *instance;
}

qint64 CodexAppServer::childProcessId() const { return process_ ? process_->processId() : 0; }

// ---------------------------------------------------------------- starting

void CodexAppServer::ensureStarted(Callback<Done> done) {
  if (process_ && greeted_) {
    done(Result<Done>::success({}));
    return;
  }
  startWaiters_.push_back(std::move(done));
  if (starting_) return;
  starting_ = true;
  // Finding the executable may run the login shell for seconds: off the GUI
  // thread. The answer comes back through a watcher living on this link's
  // thread, so it is delivered whenever that thread's event loop runs, even
  // when the lookup ends before the application object exists, and it is
  // dropped with the watcher if the link goes away first.
  using Found = std::pair<std::optional<fs::path>, std::string>;
  auto promise = std::make_shared<QPromise<Found>>();
  auto* watcher = new QFutureWatcher<Found>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
    watcher->deleteLater();
    Found found = watcher->future().resultCount() > 0 ? watcher->result() : Found{};
    launch(found.first, found.second);
  });
  watcher->setFuture(promise->future());
  promise->start();
  auto locate = options_.locate;
  double wait = options_.timeouts.shellLookup;
  QThreadPool::globalInstance()->start([promise, locate, wait] {
    Found found;
    try {
      found.first = locate();
      if (found.first) found.second = childPath(*found.first, wait);
    } catch (...) {
      found = {};
    }
    promise->addResult(std::move(found));
    promise->finish();
  });
}

void CodexAppServer::launch(const std::optional<fs::path>& binary, const std::string& path) {
  if (!binary) {
    finishStart(std::make_exception_ptr(CodexError::binaryMissing()));
    return;
  }
  fs::path home;
  try {
    home = preparedHome();
  } catch (...) {
    finishStart(std::current_exception());
    return;
  }
  auto* p = new QProcess(this);
  p->setProgram(QString::fromStdString(binary->string()));
  p->setArguments({QStringLiteral("app-server"), QStringLiteral("--stdio")});
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("CODEX_HOME"), QString::fromStdString(home.string()));
  env.insert(QStringLiteral("PATH"), QString::fromStdString(path));
  p->setProcessEnvironment(env);
  connect(p, &QProcess::readyReadStandardOutput, this, [this, p] { consume(p, p->readAllStandardOutput()); });
  connect(p, &QProcess::readyReadStandardError, this, [this, p] { logErrorOutput(p, p->readAllStandardError()); });
  connect(p, &QProcess::finished, this, [this, p] {
    consume(p, p->readAllStandardOutput());
    logErrorOutput(p, p->readAllStandardError());
    if (p != process_) return;
    endErrorOutput();
    // Its last lines are answered before its exit fails whoever still waits.
    if (reading_ || !unread_.empty()) {
      exitedChild_ = p;
      return;
    }
    processExited(p);
  });
  p->start();
  if (!p->waitForStarted(-1)) {
    std::string why = p->errorString().toStdString();
    QObject::disconnect(p, nullptr, this, nullptr);
    p->deleteLater();
    finishStart(std::make_exception_ptr(CodexError::rpc("could not start " + binary->string() + ": " + why)));
    return;
  }
  process_ = p;
  greeted_ = false;
  readBuffer_.clear();
  forgetLines();
  errorOutput_ = {};
  // Notifications the last child wrote for turns that were failed when it
  // went are nobody's; a turn on this child could take them for its own.
  events_.clear();
  greet();
}

void CodexAppServer::greet() {
  json params = {{"clientInfo", {{"name", "corvane"}, {"title", "Corvane"}, {"version", clientVersion()}}},
                 {"capabilities", {{"experimentalApi", true}}}};
  request("initialize", std::move(params), options_.timeouts.initialize, [this](Result<json> answer) {
    std::exception_ptr error = answer.error();
    if (!error) {
      try {
        send({{"method", "initialized"}, {"params", json::object()}});
      } catch (...) {
        error = std::current_exception();
      }
    }
    if (error) {
      // A child that was never greeted is no use to anyone: stop it, so the
      // next caller starts afresh instead of talking to it ungreeted.
      stopChild();
      finishStart(error);
      return;
    }
    greeted_ = true;
    finishStart(nullptr);
  });
}

void CodexAppServer::finishStart(std::exception_ptr error) {
  starting_ = false;
  std::vector<Callback<Done>> waiters;
  waiters.swap(startWaiters_);
  for (auto& waiter : waiters) waiter(error ? Result<Done>::failure(error) : Result<Done>::success({}));
}

void CodexAppServer::stopChild(std::exception_ptr why) {
  QProcess* p = process_;
  if (!p) return;
  logErrorOutput(p, p->readAllStandardError());
  endErrorOutput();
  forgetLines();
  process_ = nullptr;
  greeted_ = false;
  QObject::disconnect(p, nullptr, this, nullptr);
  if (p->state() == QProcess::NotRunning) {
    p->deleteLater();
  } else {
    connect(p, &QProcess::finished, p, &QObject::deleteLater);
    p->kill();
  }
  processExited(nullptr, why);
}

void CodexAppServer::forgetLines() {
  unread_.clear();
  reading_ = false;
  exitedChild_ = nullptr;
  ++childNumber_;  // a line still being read is dropped when it comes back
}

void CodexAppServer::endLink(const CodexError& why) {
  appLog("codex", why.what());
  readBuffer_.clear();
  readBuffer_.shrink_to_fit();
  discardEvents();
  stopChild(std::make_exception_ptr(why));
}

// ---------------------------------------------------------------- error output

// A server may write without end to its error output: the log takes its
// first lines as they come and its last ones when it ends, so it grows by a
// few dozen kilobytes a child however much is written.
void CodexAppServer::logErrorOutput(QProcess* from, const QByteArray& chunk) {
  if (from != process_ || chunk.isEmpty()) return;
  ErrorOutput& out = errorOutput_;
  // More of a line than this never shows: serverText cuts it shorter.
  const size_t worthKeeping = kServerMessageCharacters * 4 + 4;
  std::string_view bytes(chunk.constData(), static_cast<size_t>(chunk.size()));
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    if (out.partial.size() < worthKeeping) out.partial.append(piece.substr(0, worthKeeping - out.partial.size()));
    out.partialBytes += piece.size();
    if (nl == std::string_view::npos) break;
    ++out.partialBytes;
    bytes.remove_prefix(nl + 1);
    finishErrorLine();
  }
}

CappedLog CodexAppServer::errorOutputLog() {
  return CappedLog("codex", kStderrFirstLines, kStderrLastLines,
                   {"Codex's further error output is left out of this log, all but its last " +
                        std::to_string(kStderrLastLines) + " lines, which follow when it ends.",
                    [](size_t lines, size_t bytes) {
                      return "left out " + base::plural((long long)lines, "line", "lines") + " (" +
                             base::plural((long long)bytes, "byte", "bytes") + ") of Codex's error output; its last lines:";
                    }});
}

void CodexAppServer::finishErrorLine() {
  ErrorOutput& out = errorOutput_;
  std::string line = text::trimmed(serverText(out.partial, kServerMessageCharacters));
  const size_t bytes = out.partialBytes;
  out.partial.clear();
  out.partialBytes = 0;
  // A line of blanks is logged too, as an empty line: that the child wrote
  // at all can matter to whoever reads the log.
  out.lines.add(std::move(line), bytes);
}

void CodexAppServer::endErrorOutput() {
  ErrorOutput& out = errorOutput_;
  if (out.partialBytes > 0) finishErrorLine();
  out.lines.end();
  endRefusals();
}

// A server can send what is refused as fast as it can write: like its error
// output, the log takes the first few of each kind and counts the rest.
void CodexAppServer::logRefusal(const std::string& text, size_t bytes) {
  auto it = refusals_.find(text);
  if (it == refusals_.end()) {
    CappedLog::Wording wording{
        "Further messages refused like this are left out of this log and counted until the turn or Codex's "
        "child ends.",
        [text](size_t lines, size_t bytes) {
          return "left out " + base::plural((long long)lines, "more message", "more messages") + " (" +
                 base::plural((long long)bytes, "byte", "bytes") + ") refused like this: " + text;
        }};
    it = refusals_.emplace(text, CappedLog("codex", kRefusalsLogged, 0, std::move(wording))).first;
  }
  it->second.add(text, bytes);
}

void CodexAppServer::endRefusals() {
  for (auto& [text, log] : refusals_) log.end();
  refusals_.clear();
}

// ---------------------------------------------------------------- messages

void CodexAppServer::send(const json& message) {
  if (!process_) throw CodexError::exited();
  std::string bytes;
  try {
    bytes = message.dump();
  } catch (const json::type_error&) {
    // Only text that is not UTF-8 fails here; the library's words would
    // name a byte, not what the user can do.
    throw std::runtime_error(kNotUtf8);
  }
  bytes += '\n';
  if (process_->write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()))
    throw std::runtime_error("could not write to the Codex app server: " + process_->errorString().toStdString());
}

void CodexAppServer::request(const std::string& method, json params, double timeoutSeconds, Callback<json> done) {
  int64_t id = nextID_++;
  pending_[id] = Pending{method, std::move(done)};
  try {
    send({{"id", id}, {"method", method}, {"params", std::move(params)}});
  } catch (...) {
    auto waiting = std::move(pending_[id].done);
    pending_.erase(id);
    waiting(Result<json>::failure(std::current_exception()));
    return;
  }
  QTimer::singleShot(milliseconds(timeoutSeconds), this, [this, id, method] { timeoutRequest(id, method); });
}

// What a request was doing, as the user knows it: the wire's method names
// mean nothing on screen.
namespace {
std::string requestAction(const std::string& method) {
  static const std::map<std::string, std::string> actions = {
      {"initialize", "starting up"},
      {"thread/start", "starting a conversation"},
      {"turn/start", "sending your request"},
      {"account/read", "checking your account"},
      {"account/login/start", "starting the sign-in"},
      {"account/logout", "signing out"},
  };
  auto it = actions.find(method);
  return it != actions.end() ? it->second : std::string("waiting for an answer");
}
}  // namespace

std::string CodexAppServer::requestSubject(const std::string& method) {
  if (method == "turn/start") return "your request";
  auto action = requestAction(method);
  return action == "waiting for an answer" ? std::string("a request") : action;
}

void CodexAppServer::timeoutRequest(int64_t id, const std::string& method) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  auto waiting = std::move(it->second.done);
  pending_.erase(it);
  waiting(failed<json>(CodexError::timedOut(requestAction(method))));
}

void CodexAppServer::consume(QProcess* from, const QByteArray& chunk) {
  if (from != process_ || chunk.isEmpty()) return;
  // What was there before holds no line break: the search starts at the new bytes.
  size_t start = 0, searchFrom = readBuffer_.size();
  readBuffer_.append(chunk.constData(), static_cast<size_t>(chunk.size()));
  for (size_t nl; (nl = readBuffer_.find('\n', searchFrom)) != std::string::npos; start = searchFrom = nl + 1) {
    if (nl - start > kLongestLine) break;
    if (nl > start) unread_.emplace_back(readBuffer_, start, nl - start);
  }
  readBuffer_.erase(0, start);
  // What is left is one unfinished line, unless a line too long stopped the split.
  if (readBuffer_.size() > kLongestLine) {
    readBuffer_.clear();
    endLink(CodexError::linkEnded("it sent a line longer than " + sizeText(kLongestLine)));
    return;
  }
  readLines();
}

// Reads the lines in the order they came. A long one is read on a worker
// (reading megabytes of JSON takes longer than a frame), and the lines
// after it wait for it.
void CodexAppServer::readLines() {
  QProcess* from = process_;
  while (!reading_ && !unread_.empty()) {
    // A handler may have stopped this child; what it still wrote is nobody's.
    if (!from || from != process_) {
      unread_.clear();
      return;
    }
    std::string line = std::move(unread_.front());
    unread_.pop_front();
    if (line.size() < kReadOffThread) {
      take(readLine(line), line.size());
      continue;
    }
    reading_ = true;
    const uint64_t child = childNumber_;
    const size_t bytes = line.size();
    auto promise = std::make_shared<QPromise<ReadLine>>();
    auto* watcher = new QFutureWatcher<ReadLine>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, child, bytes] {
      watcher->deleteLater();
      if (child != childNumber_) return;  // the child it came from is gone
      reading_ = false;
      if (watcher->future().resultCount() > 0) take(watcher->result(), bytes);
      readLines();
    });
    watcher->setFuture(promise->future());
    promise->start();
    QThreadPool::globalInstance()->start([promise, line = std::move(line)] {
      ReadLine read;
      try {
        read = readLine(line);
      } catch (...) {
        read = {};
      }
      promise->addResult(std::move(read));
      promise->finish();
    });
    return;
  }
  if (!reading_ && unread_.empty() && exitedChild_) {
    QProcess* exited = std::exchange(exitedChild_, nullptr);
    processExited(exited);
  }
}

CodexAppServer::ReadLine CodexAppServer::readLine(const std::string& line) {
  // The JSON reader would drop such a line unread, and whoever waits for
  // it would hear only a time-out.
  if (!base::isValidUtf8(line)) return {ReadLine::Kind::notUtf8, outline(base::toValidUtf8(line))};
  if (jsontext::nestsDeeperThan(line)) return {ReadLine::Kind::tooDeep, outline(line)};
  if (line.size() > kLongestMessage) return {ReadLine::Kind::tooLong, outline(line)};
  json message = json::parse(line, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return {};
  return {ReadLine::Kind::message, std::move(message)};
}

void CodexAppServer::take(const ReadLine& read, size_t bytes) {
  switch (read.kind) {
    case ReadLine::Kind::nothing:
      return;
    case ReadLine::Kind::message:
      return dispatch(read.value, bytes);
    case ReadLine::Kind::tooDeep:
    case ReadLine::Kind::notUtf8:
    case ReadLine::Kind::tooLong:
      return refuse(read.value, read.kind, bytes);
  }
}

void CodexAppServer::refuse(json top, ReadLine::Kind why, size_t bytes) {
  auto refusal = [why](std::string what) {
    if (why == ReadLine::Kind::notUtf8) return CodexError::notUtf8(std::move(what));
    if (why == ReadLine::Kind::tooLong) return CodexError::tooLong(std::move(what), kLongestAnswer);
    return CodexError::refused(std::move(what));
  };
  auto method = top.find("method");
  const bool notification = method != top.end();
  if (!notification) {
    auto idMember = top.find("id");
    auto id = idMember != top.end() ? jsontext::integerValue(*idMember) : std::nullopt;
    auto it = id ? pending_.find(*id) : pending_.end();
    if (it == pending_.end()) {
      logRefusal(refusal("a message nobody waits for").what(), bytes);
      return;
    }
    CodexError error = refusal("the answer to " + requestSubject(it->second.method));
    auto waiting = std::move(it->second.done);
    pending_.erase(it);
    logRefusal(error.what(), bytes);
    waiting(failed<json>(error));
    return;
  }
  logRefusal(refusal(kProgressMessage).what(), bytes);
  json shallow = {{"method", std::move(*method)}, {"refused", true}};
  if (why == ReadLine::Kind::notUtf8) shallow["notUtf8"] = true;
  if (why == ReadLine::Kind::tooLong) shallow["tooLong"] = true;
  if (auto params = top.find("params"); params != top.end()) shallow["params"] = std::move(*params);
  dispatch(shallow, bytes);
}

void CodexAppServer::dispatch(const json& message, size_t bytes) {
  bool notification = message.contains("method");
  if (!notification) {
    auto idMember = message.find("id");
    if (idMember == message.end()) return;
    auto id = jsontext::integerValue(*idMember);
    if (!id) return;
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;  // never sent, or already timed out
    auto waiting = std::move(it->second.done);
    pending_.erase(it);
    if (auto error = message.find("error"); error != message.end() && error->is_object()) {
      waiting(failed<json>(CodexError::rpc(rpcMessage(*error))));
      return;
    }
    auto result = message.find("result");
    waiting(Result<json>::success(result != message.end() && result->is_object() ? *result : json::object()));
    return;
  }
  if (eventWaiter_) {
    auto resume = std::move(eventWaiter_->resume);
    eventWaiter_.reset();
    resume(Result<json>::success(message));
    return;
  }
  queueEvent(message, bytes);
}

void CodexAppServer::queueEvent(json message, size_t bytes) {
  if (events_.size() >= kMostUnreadEvents || eventBytes_ + bytes > kMostUnreadBytes) {
    endLink(CodexError::linkEnded("more than " + std::to_string(kMostUnreadEvents) + " of its notifications (or " +
                                  sizeText(kMostUnreadBytes) + " of them) went unread"));
    return;
  }
  eventBytes_ += bytes;
  events_.push_back({std::move(message), bytes});
}

void CodexAppServer::discardEvents() {
  events_.clear();
  eventBytes_ = 0;
}

void CodexAppServer::nextEvent(double timeoutSeconds, Callback<json> done) {
  if (!events_.empty()) {
    json event = std::move(events_.front().message);
    eventBytes_ -= events_.front().bytes;
    events_.pop_front();
    // Handed over from the event loop, so draining a long queue never nests.
    QMetaObject::invokeMethod(
        this, [done = std::move(done), event = std::move(event)] { done(Result<json>::success(event)); },
        Qt::QueuedConnection);
    return;
  }
  // No child, so nothing more will come: a wait could only end in its time-out.
  if (!process_) {
    done(failed<json>(CodexError::exited()));
    return;
  }
  if (eventWaiter_) {  // only the turn holding the lock reads notifications
    done(failed<json>(CodexError::rpc("another reader is already waiting for notifications")));
    return;
  }
  uint64_t token = nextToken_++;
  eventWaiter_ = EventWaiter{token, std::move(done)};
  QTimer::singleShot(milliseconds(timeoutSeconds), this, [this, token] { timeoutEvent(token); });
}

void CodexAppServer::timeoutEvent(uint64_t token) {
  if (!eventWaiter_ || eventWaiter_->token != token) return;
  auto resume = std::move(eventWaiter_->resume);
  eventWaiter_.reset();
  resume(failed<json>(CodexError::timedOut("waiting for an answer")));
}

void CodexAppServer::processExited(QProcess* which, std::exception_ptr why) {
  if (which) {
    if (which != process_) return;
    process_ = nullptr;
    greeted_ = false;
    which->deleteLater();
  }
  std::map<int64_t, Pending> waiting;
  waiting.swap(pending_);
  std::optional<EventWaiter> reader;
  reader.swap(eventWaiter_);
  if (!why) why = std::make_exception_ptr(CodexError::exited());
  for (auto& [id, request] : waiting) request.done(Result<json>::failure(why));
  if (reader) reader->resume(Result<json>::failure(why));
}

// ---------------------------------------------------------------- turn lock

void CodexAppServer::acquireTurn(std::function<void()> resume) {
  if (!turnBusy_) {
    turnBusy_ = true;
    resume();
    return;
  }
  turnWaiters_.push_back(std::move(resume));
}

void CodexAppServer::releaseTurn() {
  endRefusals();
  if (turnWaiters_.empty()) {
    turnBusy_ = false;
    return;
  }
  // The lock passes straight to the oldest waiter, which goes on from the
  // event loop once the turn that released it has returned.
  auto next = std::move(turnWaiters_.front());
  turnWaiters_.pop_front();
  QMetaObject::invokeMethod(this, std::move(next), Qt::QueuedConnection);
}

// ---------------------------------------------------------------- account

void CodexAppServer::accountRequest(const std::string& method, json params, double timeout, Callback<json> done) {
  ensureStarted([this, method, params = std::move(params), timeout, done = std::move(done)](Result<Done> started) mutable {
    if (!started.ok()) {
      done(Result<json>::failure(started.error()));
      return;
    }
    request(method, std::move(params), timeout, std::move(done));
  });
}

void CodexAppServer::account(Callback<std::optional<CodexAccount>> done) {
  accountRequest("account/read", {{"refreshToken", false}}, options_.timeouts.account,
                 [done = std::move(done)](Result<json> answer) {
                   if (!answer.ok()) {
                     done(Result<std::optional<CodexAccount>>::failure(answer.error()));
                     return;
                   }
                   const json& result = answer.get();
                   auto member = result.find("account");
                   if (member == result.end() || !member->is_object()) {
                     done(Result<std::optional<CodexAccount>>::success(std::nullopt));
                     return;
                   }
                   CodexAccount account;
                   if (auto e = member->find("email"); e != member->end() && e->is_string())
                     account.email = serverText(e->get<std::string>(), kServerMessageCharacters);
                   if (auto p = member->find("planType"); p != member->end() && p->is_string())
                     account.plan = serverText(p->get<std::string>(), kServerMessageCharacters);
                   done(Result<std::optional<CodexAccount>>::success(account));
                 });
}

void CodexAppServer::beginLogin(Callback<QUrl> done) {
  json params = {{"type", "chatgpt"}, {"appBrand", "codex"}, {"useHostedLoginSuccessPage", true}};
  accountRequest("account/login/start", std::move(params), options_.timeouts.login,
                 [done = std::move(done)](Result<json> answer) {
                   if (!answer.ok()) {
                     done(Result<QUrl>::failure(answer.error()));
                     return;
                   }
                   const json& result = answer.get();
                   auto member = result.find("authUrl");
                   if (member != result.end() && member->is_string()) {
                     QUrl url(QString::fromStdString(member->get<std::string>()), QUrl::StrictMode);
                     // The address goes to the browser: nothing but a web page on https.
                     if (url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty()) {
                       done(Result<QUrl>::success(url));
                       return;
                     }
                   }
                   done(failed<QUrl>(CodexError::rpc("login did not return a browser URL")));
                 });
}

void CodexAppServer::logout(Callback<Done> done) {
  accountRequest("account/logout", json::object(), options_.timeouts.logout, [done = std::move(done)](Result<json> answer) {
    done(answer.ok() ? Result<Done>::success({}) : Result<Done>::failure(answer.error()));
  });
}

}  // namespace assistant
