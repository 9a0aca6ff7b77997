// One assistant turn over the Codex link: a fresh ephemeral thread, one turn
// with the request's texts and reply schema, then the server's notifications
// until the turn completes.
#include <chrono>
#include <cstdlib>
#include <memory>

#include "assistant/CodexAppServer.h"
#include "assistant/JsonText.h"
#include "assistant/Text.h"

namespace assistant {
using nlohmann::json;

namespace {

// A variable set to the empty string counts as not set, so an override in openThread or startTurn
// is either a real value or left out of the request. The value is copied because the environment's
// own storage may change later.
std::optional<std::string> nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// Returns a pointer into the object rather than a copy, so it is good only while that JSON lives
// unchanged. A non-object gives null just as a missing key does, which lets callers chain lookups;
// a key holding JSON null still gives a pointer.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> textMember(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<int64_t> integerMember(const json& object, const char* key) {
  const json* v = member(object, key);
  return v ? jsontext::integerValue(*v) : std::nullopt;
}

// Runs as a chain of callbacks: begin, start, openThread, startTurn, then readEvents and handle in
// a loop until succeed or fail. The shared pointer captured by each pending callback is what keeps
// the object alive between steps. After succeed or fail the turn slot is given back, so no step
// may go on from there. The server is held by reference and must outlive the turn.
class Turn : public std::enable_shared_from_this<Turn> {
 public:
  Turn(CodexAppServer& server, AssistantRequest request, Callback<AssistantRawResponse> done)
      : server_(server), request_(std::move(request)), done_(std::move(done)) {}

  // Needs an object already owned by a shared_ptr, since shared_from_this throws otherwise; it
  // could not be called from the constructor. The slot asked for here is given back in succeed and
  // fail, so every way out must go through one of them.
  void begin() {
    auto self = shared_from_this();
    server_.acquireTurn([self] { self->start(); });
  }

 private:
  void start() {
    auto self = shared_from_this();
    // The checks run in order, each inside the previous one's callback. An account query that
    // works but finds no account is reported as signed out, apart from a query that fails.
    server_.ensureStarted([self](Result<Done> started) {
      if (!started.ok()) return self->fail(started.error());
      self->server_.account([self](Result<std::optional<CodexAccount>> account) {
        if (!account.ok()) return self->fail(account.error());
        if (!account.get()) return self->fail(std::make_exception_ptr(CodexError::signedOut()));
        self->openThread();
      });
    });
  }

  void openThread() {
    // Latency is measured from here, so it covers opening the thread and the turn but not the wait
    // for the slot, the server start or the account check.
    started_ = std::chrono::steady_clock::now();
    // What is still queued is about earlier threads, which this turn skips;
    // dropping it keeps notifications no turn reads from piling up.
    server_.discardEvents();
    json params;
    // An exception leaving this callback would skip fail, and then the slot would stay taken and
    // done_ would not run. Catching it here turns it into an ordinary failure.
    try {
      params["cwd"] = CodexAppServer::preparedTurnFolder().string();
    } catch (...) {
      return fail(std::current_exception());
    }
    // No branch of handle answers an approval request, so the thread is told not to ask for one;
    // startTurn repeats this for the turn.
    params["approvalPolicy"] = "never";
    params["sandbox"] = "read-only";
    params["environments"] = json::array();
    params["dynamicTools"] = json::array();
    params["ephemeral"] = true;
    params["baseInstructions"] = request_.system + "\n\nDo not use tools. Answer only the request below.";
    // The one tool the thread configuration can switch off by name.
    params["config"] = {{"web_search", "disabled"}};
    // Without the override the key is absent and the choice is the server's; the model then
    // reported is whatever the answer below names.
    if (auto model = nonEmptyEnv("CORVANE_CODEX_MODEL")) params["model"] = *model;
    auto self = shared_from_this();
    server_.request("thread/start", std::move(params), server_.timeouts().threadStart, [self](Result<json> answer) {
      if (!answer.ok()) return self->fail(answer.error());
      const json& result = answer.get();
      const json* thread = member(result, "thread");
      // The id is required because handle tells this thread's notifications from others by it. The
      // model name is optional: it is looked for beside the thread first, then inside it, and may
      // stay unset.
      auto id = thread ? textMember(*thread, "id") : std::nullopt;
      if (!thread || !thread->is_object() || !id)
        return self->fail(std::make_exception_ptr(CodexError::rpc("it started no conversation")));
      self->threadID_ = *id;
      self->model_ = textMember(result, "model");
      if (!self->model_) self->model_ = textMember(*thread, "model");
      self->startTurn();
    });
  }

  void startTurn() {
    json params;
    params["threadId"] = threadID_;
    params["input"] = json::array({{{"type", "text"}, {"text", request_.user}}});
    params["approvalPolicy"] = "never";
    params["environments"] = json::array();
    if (request_.outputSchemaJSON) {
      // Parsing with exceptions off gives a discarded value instead of throwing. Text that does
      // not parse, or is not an object, is left out and the turn runs without a schema.
      json schema = json::parse(*request_.outputSchemaJSON, nullptr, false);
      if (!schema.is_discarded() && schema.is_object()) params["outputSchema"] = std::move(schema);
    }
    if (auto effort = nonEmptyEnv("CORVANE_CODEX_REASONING")) params["effort"] = *effort;
    auto self = shared_from_this();
    server_.request("turn/start", std::move(params), server_.timeouts().turnStart, [self](Result<json> answer) {
      if (!answer.ok()) return self->fail(answer.error());
      // The turn id may be missing; handle then filters by thread id alone.
      if (const json* turn = member(answer.get(), "turn")) self->turnID_ = textMember(*turn, "id");
      // Must be set before readEvents, which would otherwise count the silence from the clock's
      // epoch and could time out at once.
      self->heardFromTurn_ = std::chrono::steady_clock::now();
      self->readEvents();
    });
  }

  // The silence a turn waits through is its own: notifications for other
  // threads and turns come and go without putting its end off.
  void readEvents() {
    const double quiet =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - heardFromTurn_).count();
    // With a limit of 60 seconds and the last own notification 45 seconds ago, the next wait gets
    // 15. If another thread's notification arrives 5 seconds later, the wait after it gets 10, not
    // 60.
    const double left = server_.timeouts().event - quiet;
    if (left <= 0) return fail(std::make_exception_ptr(CodexError::timedOut("waiting for an answer")));
    auto self = shared_from_this();
    server_.nextEvent(left, [self](Result<json> event) {
      if (!event.ok()) return self->fail(event.error());
      if (!self->handle(event.get())) self->readEvents();
    });
  }

  // True when the event ended the turn (with the reply or a failure).
  bool handle(const json& event) {
    auto method = textMember(event, "method");
    const json* params = member(event, "params");
    if (!method || !params || !params->is_object()) return false;
    auto thread = textMember(*params, "threadId");
    auto turn = textMember(*params, "turnId");
    // Both filters reject only an id that is present and different. A notification without ids
    // passes, so the branches below must allow for one that may not be this turn's.
    if (thread && *thread != threadID_) return false;
    if (turn && turnID_ && *turn != *turnID_) return false;
    // Only a notification naming this thread restarts the silence count; one that merely names the
    // turn is handled without doing so.
    if (thread) heardFromTurn_ = std::chrono::steady_clock::now();

    // Too deep to take, or not UTF-8: this turn's answer may be in it, so the
    // turn cannot go on. One that names no thread or turn may be anybody's.
    if (const json* refused = member(event, "refused"); refused && refused->is_boolean() && refused->get<bool>()) {
      if (!thread && !turn) return false;
      auto flag = [&event](const char* key) {
        const json* v = member(event, key);
        return v && v->is_boolean() && v->get<bool>();
      };
      const char* what = CodexAppServer::kProgressMessage;
      fail(std::make_exception_ptr(flag("notUtf8")   ? CodexError::notUtf8(what)
                                   : flag("tooLong") ? CodexError::tooLong(what, CodexAppServer::kLongestAnswer)
                                                     : CodexError::refused(what)));
      return true;
    }

    if (*method == "item/completed") {
      const json* item = member(*params, "item");
      if (item && textMember(*item, "type") == "agentMessage") {
        const json* text = member(*item, "text");
        if (text && text->is_string()) {
          // The size is in bytes and is tested on a reference, before the text is copied.
          if (text->get_ref<const std::string&>().size() > CodexAppServer::kLongestAnswer) {
            fail(std::make_exception_ptr(CodexError::tooLong("the answer to your request", CodexAppServer::kLongestAnswer)));
            return true;
          }
          // Each finished message replaces the one before, so the reply is the last one seen when
          // the turn completes.
          answer_ = text->get<std::string>();
        }
      }
      return false;
    }
    if (*method == "thread/tokenUsage/updated") {
      const json* usage = member(*params, "tokenUsage");
      const json* last = usage ? member(*usage, "last") : nullptr;
      if (last && last->is_object()) {
        // Each update overwrites all three counts, and a count the newest update lacks becomes
        // unset.
        tokensIn_ = integerMember(*last, "inputTokens");
        tokensOut_ = integerMember(*last, "outputTokens");
        reasoningTokens_ = integerMember(*last, "reasoningOutputTokens");
      }
      return false;
    }
    if (*method == "error") {
      // Here an id has to match, unlike in the filters above, so an error that names neither
      // thread nor turn does not end this turn.
      bool ours = (thread && *thread == threadID_) || (turnID_ && turn && *turn == *turnID_);
      if (!ours) return false;
      // The server reports each reconnect attempt; only its last word counts.
      if (const json* retry = member(*params, "willRetry"); retry && retry->is_boolean() && retry->get<bool>())
        return false;
      std::string message = "unknown error";
      if (auto text = textMember(*params, "message")) {
        message = *text;
      } else if (const json* error = member(*params, "error")) {
        if (auto text = textMember(*error, "message")) message = *text;
      }
      fail(std::make_exception_ptr(CodexError::rpc(message)));
      return true;
    }
    if (*method == "turn/completed") {
      const json* turnObject = member(*params, "turn");
      // A missing status is treated like "completed"; any other status fails the turn, with the
      // server's error message if it has one.
      auto status = turnObject ? textMember(*turnObject, "status") : std::nullopt;
      if (status && *status != "completed") {
        std::string message = "turn ended with status " + *status;
        if (const json* error = member(*turnObject, "error"))
          if (auto text = textMember(*error, "message")) message = *text;
        fail(std::make_exception_ptr(CodexError::rpc(message)));
        return true;
      }
      // Text of blanks alone, or a turn that sent no message at all, ends as an empty response
      // rather than a success.
      std::string text = text::trimmed(answer_);
      if (text.empty()) {
        fail(std::make_exception_ptr(CodexError::emptyResponse()));
        return true;
      }
      succeed(std::move(text));
      return true;
    }
    return false;
  }

  void succeed(std::string text) {
    AssistantRawResponse reply;
    reply.text = std::move(text);
    reply.tokensIn = tokensIn_;
    reply.tokensOut = tokensOut_;
    reply.reasoningTokens = reasoningTokens_;
    reply.latencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_)
                          .count();
    reply.modelReported = model_;
    reply.provider = "ChatGPT";
    // The slot is given back before done_ runs, here and in fail, so a callback that asks for
    // another turn does not find this one still holding it.
    server_.releaseTurn();
    done_(Result<AssistantRawResponse>::success(std::move(reply)));
  }

  // The thread and turn are left as they are: their later notifications
  // carry this thread's id and are skipped by the turns that follow.
  void fail(std::exception_ptr error) {
    server_.releaseTurn();
    done_(Result<AssistantRawResponse>::failure(error));
  }

  CodexAppServer& server_;
  AssistantRequest request_;
  Callback<AssistantRawResponse> done_;
  std::string threadID_;
  std::optional<std::string> turnID_;
  std::optional<std::string> model_;
  std::string answer_;
  std::optional<int64_t> tokensIn_, tokensOut_, reasoningTokens_;
  std::chrono::steady_clock::time_point started_;
  // When the turn started, or last sent a notification of its own thread.
  std::chrono::steady_clock::time_point heardFromTurn_;
};

}  // namespace

// The request is copied into the Turn because later callbacks read it after this reference may be
// gone. The local pointer ends with this statement; the one captured in begin carries the object
// on.
void CodexAppServer::complete(const AssistantRequest& request, Callback<AssistantRawResponse> done) {
  std::make_shared<Turn>(*this, request, std::move(done))->begin();
}

}  // namespace assistant
