#pragma once
// Shared by the Task step's and the sign-in window's tests and pictures: a
// Codex link of one's own over the stand-in app server, its script of
// planning replies, and the plans those replies carry.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/AssistantBackend.h"
#include "assistant/CodexAppServer.h"

namespace taskfixtures {

namespace fs = std::filesystem;
using nlohmann::json;

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Hands every request to one link of its own (a stand-in server child)
// instead of the process-wide one.
class LinkBackend : public assistant::AssistantBackend {
 public:
  explicit LinkBackend(std::shared_ptr<assistant::CodexAppServer> link) : link_(std::move(link)) {}
  std::string id() const override { return assistant::CodexBackend::kID; }
  void complete(const assistant::AssistantRequest& request,
                assistant::Callback<assistant::AssistantRawResponse> done) override {
    link_->complete(request, std::move(done));
  }

 private:
  std::shared_ptr<assistant::CodexAppServer> link_;
};

// One assistant turn that answers `text`, after `delayMS`.
inline json turnAnswering(const std::string& text, int delayMS = 0) {
  json actions = json::array({{{"result", {{"turn", {{"id", "u1"}}}}}}});
  if (delayMS > 0) actions.push_back({{"sleep", delayMS}});
  actions.push_back({{"notify", "item/completed"},
                     {"params", {{"threadId", "t1"}, {"item", {{"type", "agentMessage"}, {"text", text}}}}}});
  actions.push_back({{"notify", "turn/completed"}, {"params", {{"threadId", "t1"}}}});
  return actions;
}

// A stand-in server script: the account (none: signed out), then one
// assistant turn per reply, in order.
inline json serverScript(const std::vector<json>& turns,
                         const std::optional<json>& account = json{{"email", "ana@example.com"}, {"planType", "plus"}}) {
  json on;
  on["account/read"] = json::array({json::array({{{"result", {{"account", account ? *account : json()}}}}})});
  on["thread/start"] = json::array({json::array({{{"result", {{"thread", {{"id", "t1"}}}}}}})});
  json replies = json::array();
  for (const json& t : turns) replies.push_back(t);
  if (!replies.empty()) on["turn/start"] = replies;
  return json{{"on", on}};
}

// Points the stand-in server at `script` for the children started from now on.
inline void useScript(const fs::path& folder, const json& script) {
  fs::create_directories(folder);
  std::ofstream(folder / "script.json") << script.dump();
  ::setenv("FAKE_CODEX_SCRIPT", (folder / "script.json").c_str(), 1);
  ::setenv("FAKE_CODEX_RECORD", (folder / "record.jsonl").c_str(), 1);
  ::setenv("CORVANE_CODEX_HOME", (folder / "codex-home").c_str(), 1);
  fs::create_directories(folder / "codex-home");
}

// A link of its own to the stand-in server, with short time-outs.
inline std::shared_ptr<assistant::CodexAppServer> fakeLink() {
  assistant::CodexAppServer::Options options;
  options.timeouts = {10, 10, 10, 10, 10, 10, 10, 2};
  options.locate = [] { return std::optional<fs::path>(FAKE_CODEX_SERVER); };
  return std::make_shared<assistant::CodexAppServer>(options);
}

// A plan that fills every part of the plan card.
inline json fullPlan() {
  json examples = json::array();
  const char* inputs[] = {"CORNER MARKET\n12 Baker St\nTOTAL 14.20 EUR\nVISA **** 4471",
                          "Bakery Lune 3 croissants 7.50 EUR cash", "FUEL STOP pump 4 62.10 EUR",
                          "PHARMACY 9.99", "BOOKS 24.00"};
  const json outputs[] = {{{"vendor", "Corner Market"}, {"total", 14.2}, {"currency", "EUR"}, {"payment_last4", "4471"}},
                          {{"vendor", "Bakery Lune"}, {"total", 7.5}, {"currency", "EUR"}, {"payment_last4", nullptr}},
                          {{"vendor", "Fuel Stop"}, {"total", 62.1}, {"currency", "EUR"}, {"payment_last4", nullptr}},
                          {{"vendor", "Pharmacy"}, {"total", 9.99}, {"currency", nullptr}, {"payment_last4", nullptr}},
                          {{"vendor", "Books"}, {"total", 24}, {"currency", nullptr}, {"payment_last4", nullptr}}};
  for (int i = 0; i < 5; ++i) examples.push_back({{"input", inputs[i]}, {"output", outputs[i]}});
  return {{"verdict", "fine_tune"},
          {"task", "Read a shop receipt and return the vendor, the total, the currency and the card's last four digits."},
          {"why", "The answer has a fixed shape and every value is printed on the receipt, so a small trained model "
                  "learns it from a few hundred examples."},
          {"task_kind", "extraction"},
          {"examples", examples},
          {"collect", {"Photos or scans of real receipts from the shops your users visit",
                       "Receipts paid by card and in cash", "Receipts in the languages your users read",
                       "A few faded or crumpled ones", "Receipts with several totals (subtotal, tax, tip)",
                       "Receipts without a vendor name at the top", "Foreign-currency receipts"}},
          {"how_many", "About 300 receipts is enough to start; 1,000 covers the odd layouts."},
          {"watch_out_for", "Subtotals and tips look like totals: make sure each answer names the amount paid."}};
}

}  // namespace taskfixtures
