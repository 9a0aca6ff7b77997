/*
 * Works out from the files in a run folder what its adapter was trained on and how far training
 * got. Much of this stands only in the message and detail texts of the stage records, so small
 * parsers pull the numbers out of fixed wordings, and a changed wording makes them return nothing.
 * A missing or malformed file likewise gives an absent value, not an exception. readRunRecord
 * gathers the single answers into one record, which stoppedText puts into words.
 */
#include "engine/AdapterSteps.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/JsonProblem.h"
#include "base/RunFolderLock.h"

namespace engine {
namespace fs = std::filesystem;

namespace {

// The whole number that follows `marker` in `text`.
std::optional<int64_t> numberAfter(std::string_view text, std::string_view marker) {
  // The first occurrence of the marker counts, and digits must follow it directly, because
  // from_chars skips no spaces. Text after the number is ignored: in "stopped after step 37 of
  // 300", "after step " gives 37.
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const char* begin = text.data() + at + marker.size();
  const char* end = text.data() + text.size();
  int64_t value = 0;
  const auto [stop, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || stop == begin || value < 0) return std::nullopt;
  return value;
}

// A file that is absent, cannot be read or parsed, or holds something other than an object gives
// nullopt, so callers need no handling of their own.
std::optional<nlohmann::json> readObject(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  try {
    auto doc = base::parseJsonDocument(base::readFile(file, 1 << 20), false);
    if (doc.is_object()) return doc;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The text under `key` of the core tool's record of `stage` in `runDir`.
std::optional<std::string> recordText(const fs::path& runDir, const std::string& stage, const char* key) {
  // An empty folder would turn the path below into one relative to the current directory.
  if (runDir.empty()) return std::nullopt;
  const auto record = readObject(runDir / ".corvane" / (stage + ".json"));
  if (!record) return std::nullopt;
  const auto text = record->find(key);
  if (text == record->end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

}  // namespace

std::optional<int64_t> adapterStepsFromRecord(const std::string& message, std::optional<int64_t> saveEvery) {
  if (message.rfind("stopped", 0) == 0) {
    const auto reached = numberAfter(message, "after step ");
    const auto total = numberAfter(message, " of ");
    if (!reached) return std::nullopt;
    // The core tool checkpoints every tenth of the run unless its
    // configuration says otherwise.
    const int64_t every = saveEvery && *saveEvery >= 1 ? *saveEvery : std::max<int64_t>(1, total.value_or(0) / 10);
    // Integer division rounds down to the last checkpoint: stopped at step 37 of 300 with no
    // spacing given, `every` is 30 and the adapter holds 30 steps. Stopped at step 25 the result
    // is 0, no checkpoint yet, hence nullopt. Without a total the spacing is 1 and the step
    // reached is returned.
    const int64_t saved = *reached / every * every;
    if (saved < 1) return std::nullopt;
    return saved;
  }
  // A finished run: "smoothed loss 0.4321 after 3000 steps".
  const size_t after = message.rfind("after ");
  const std::string_view tail = " steps";
  // The ending is checked first so that a number after some other "after " is not taken for a step
  // count.
  if (after == std::string::npos || message.size() < tail.size() ||
      std::string_view(message).substr(message.size() - tail.size()) != tail)
    return std::nullopt;
  return numberAfter(std::string_view(message).substr(after), "after ");
}

std::optional<int64_t> adapterSteps(const fs::path& runDir) {
  const auto message = recordText(runDir, "train", "message");
  if (!message) return std::nullopt;
  // The trainer's configuration names the folder it trained into; a
  // retraining that was stopped leaves it describing the run that did not
  // replace the adapter, and its spacing is not this adapter's.
  std::optional<int64_t> saveEvery;
  if (const auto config = readObject(runDir / "train-config.json")) {
    // The folders are compared as normalized text, without resolving links. If they differ,
    // `saveEvery` stays empty and the spacing falls back to a tenth of the run.
    const auto path = config->find("adapter_path");
    const auto every = config->find("save_every");
    if (path != config->end() && path->is_string() && fs::path(path->get<std::string>()).lexically_normal() == (runDir / "adapter").lexically_normal() &&
        every != config->end() && every->is_number_integer())
      saveEvery = every->get<int64_t>();
  }
  return adapterStepsFromRecord(*message, saveEvery);
}

std::optional<double> adapterLoss(const fs::path& runDir) {
  const auto message = recordText(runDir, "train", "message");
  if (!message) return std::nullopt;
  const std::string& text = *message;
  const std::string_view marker = "smoothed loss ";
  // Only a finished run's message passes, one that starts with the loss and ends in a step count.
  // The spacing matters to stopped runs alone, so nullopt will do.
  if (text.rfind(marker, 0) != 0 || !adapterStepsFromRecord(text, std::nullopt)) return std::nullopt;
  double loss = 0;
  const char* begin = text.data() + marker.size();
  const auto [stop, ec] = std::from_chars(begin, text.data() + text.size(), loss);
  // from_chars also accepts "nan" and "inf", which are no loss to show.
  if (ec != std::errc() || stop == begin || !std::isfinite(loss)) return std::nullopt;
  return loss;
}

// The train record's own count comes first; without a usable one, the number opening the prepare
// record's detail is taken.
std::optional<int64_t> trainedRows(const fs::path& runDir) {
  if (!runDir.empty())
    if (const auto record = readObject(runDir / ".corvane" / "train.json")) {
      const auto loaded = record->find("rows");
      if (loaded != record->end() && loaded->is_number_integer() && loaded->get<int64_t>() >= 0)
        return loaded->get<int64_t>();
    }
  const auto detail = recordText(runDir, "prepare", "detail");
  if (!detail) return std::nullopt;
  const std::string& text = *detail;
  const std::string_view marker = " training row";  // "1 training row", "7 training rows"
  int64_t rows = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, rows);
  // The marker must follow the number at once: "7 training rows" gives 7, "7 rows" gives nothing.
  if (ec != std::errc() || stop == text.data() || rows < 0 || std::string_view(stop, size_t(end - stop)).rfind(marker, 0) != 0)
    return std::nullopt;
  return rows;
}

RunRecord readRunRecord(const fs::path& runDir, const std::optional<std::string>& evalPath) {
  RunRecord r;
  if (runDir.empty()) return r;
  r.trainedSteps = adapterSteps(runDir);
  r.inUse = base::runFolderInUse(runDir);
  // stoppedAt is the round reached, while trainedSteps is what was saved, so the two may differ,
  // as 37 and 30 do.
  if (const auto message = recordText(runDir, "train", "message"); message && message->rfind("stopped", 0) == 0) {
    r.stoppedAt = numberAfter(*message, "after step ");
    // The search starts at "after step " so that an earlier " of " cannot supply the total. That
    // marker is present, since stoppedAt was read from it.
    if (r.stoppedAt) r.roundsSet = numberAfter(std::string_view(*message).substr(message->find("after step ")), " of ");
  }
  r.trainedRows = trainedRows(runDir);
  if (const auto job = readObject(runDir / "job.resolved.json")) {
    const auto exported = job->find("export");
    if (exported != job->end() && exported->is_object()) {
      const auto name = exported->find("name");
      if (name != exported->end() && name->is_string() && !name->get<std::string>().empty())
        r.shippedName = name->get<std::string>();
    }
  }
  std::error_code ec;
  // The prepare stage leaves one of the two: eval.jsonl when the job brought
  // a held-out file, valid.jsonl when it held rows back.
  const fs::path own = runDir / "data" / "eval.jsonl";
  const fs::path held = runDir / "data" / "valid.jsonl";
  // With a held-out file named by the caller, eval.jsonl wins; otherwise valid.jsonl goes first
  // and eval.jsonl is the last resort.
  if (evalPath && !evalPath->empty() && fs::is_regular_file(own, ec)) {
    r.heldOutRows = own;
    // The rows come from the run's copy, but the name is that of the file the caller gave.
    r.heldOutFrom = fs::path(*evalPath).filename().string();
  } else if (fs::is_regular_file(held, ec)) {
    r.heldOutRows = held;
  } else if (fs::is_regular_file(own, ec)) {
    r.heldOutRows = own;
    r.heldOutFrom = own.filename().string();
  }
  return r;
}

// Gives "stopped at round 37 of 300", without the total when it is unknown, and an empty text for
// a run with no stop recorded.
std::string stoppedText(const RunRecord& record) {
  if (!record.stoppedAt) return {};
  std::string text = "stopped at round " + std::to_string(*record.stoppedAt);
  if (record.roundsSet) text += " of " + std::to_string(*record.roundsSet);
  return text;
}

}  // namespace engine
