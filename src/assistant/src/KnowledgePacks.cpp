/*
 * Finds the folder of knowledge packs, joins chosen packs and live facts into one text with a
 * fingerprint, and words the live facts. discover() picks the folder, the constructor reads its
 * VERSION, and assemble() then reads the packs from disk on each call, so edits to them show up
 * without a new object while the version stays as first read.
 */
#include "assistant/KnowledgePacks.h"

#include <QByteArray>
#include <QCryptographicHash>

#include "assistant/Host.h"
#include "assistant/Text.h"
#include "base/Files.h"
#include "base/Utf8.h"

namespace assistant {
namespace fs = std::filesystem;

namespace {

// An unreadable file and one that is not valid UTF-8 give the same empty result; callers turn it
// into a PackError naming the path.
std::optional<std::string> readUtf8(const fs::path& path) {
  try {
    std::string bytes = base::readFile(path);
    if (!base::isValidUtf8(bytes)) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The error_code form keeps a missing or inaccessible folder from throwing, so the search can go
// on.
bool holdsVersion(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / "VERSION", ec);
}

}  // namespace

KnowledgePacks::KnowledgePacks(fs::path root) : root_(std::move(root)) {
  auto version = readUtf8(root_ / "VERSION");
  if (!version) throw PackError(root_ / "VERSION");
  version_ = text::trimmed(*version);
}

// The first shipped folder with a VERSION file wins. The core tool's folder is the last resort and
// is not tested here, so if it has no VERSION the constructor throws.
KnowledgePacks KnowledgePacks::discover(const fs::path& coreToolRoot) {
  fs::path resources = applicationResources();
  std::vector<fs::path> shipped = {resources / "assistant-packs"};
  // An installed program may carry its packs beside itself instead.
  std::error_code ec;
  if (fs::path exe = fs::canonical("/proc/self/exe", ec); !ec) shipped.push_back(exe.parent_path() / "assistant-packs");
  for (const fs::path& folder : shipped)
    if (holdsVersion(folder)) return KnowledgePacks(folder);
  return KnowledgePacks(coreToolRoot / "assistant" / "packs");
}

KnowledgePacks KnowledgePacks::discover() {
  fs::path root = host().coreToolRoot ? host().coreToolRoot() : fs::path();
  return discover(root);
}

// Packs are joined in the order of the names, with live facts last. One pack that cannot be read
// fails the whole call, so no partial text is returned.
KnowledgePacks::Assembled KnowledgePacks::assemble(const std::vector<std::string>& names,
                                                   const std::optional<std::string>& live) const {
  std::vector<std::string> parts;
  for (const std::string& name : names) {
    fs::path file = root_ / (name + ".md");
    auto text = readUtf8(file);
    if (!text) throw PackError(file);
    parts.push_back(std::move(*text));
  }
  if (live && !live->empty())
    parts.push_back("# Current facts (as of this session \u2014 trust these over anything you recall)\n\n" + *live);
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += "\n\n---\n\n";
    joined += parts[i];
  }
  // Hashes the joined text, live facts included, so a change in a pack, in the order or in the
  // facts gives another fingerprint. The 16 hex digits kept stand for the first 8 bytes of the
  // digest.
  QByteArray digest = QCryptographicHash::hash(QByteArray(joined.data(), static_cast<qsizetype>(joined.size())),
                                               QCryptographicHash::Sha256)
                          .toHex();
  return Assembled{joined, version_, digest.left(16).toStdString(), names};
}

// ---------------------------------------------------------------- live facts

namespace LiveContext {

// An empty list yields an instruction not to name any model, so the reader of the text is never
// left with a bare heading.
std::string catalogBlock(const std::vector<CatalogModel>& models) {
  if (models.empty()) return "Base-model catalogue: unavailable this session. Do not name a specific model id.";
  std::string out = "## Base models available (these ids and no others)";
  for (const CatalogModel& m : models) {
    out += "\n- `" + m.id + "` \u2014 " + m.displayName + ", " + m.params + " " + m.quant + ", " + m.arch + ", class " +
           m.modelClass + ", context " + (m.ctxMax ? std::to_string(*m.ctxMax) : std::string("unmeasured"));
    // Flags can add up: an unsupported model that is also coming soon carries both, joined by a
    // semicolon. The on-disk flag needs a supported model, so it never stands beside the
    // unsupported one.
    std::vector<std::string> flags;
    if (!m.supported) flags.emplace_back("UNSUPPORTED \u2014 never recommend");
    if (m.status == "coming-soon") flags.emplace_back("not downloadable yet");
    if (m.supported && m.status == "ready") flags.emplace_back("on disk now");
    if (!flags.empty()) {
      out += " [";
      for (size_t i = 0; i < flags.size(); ++i) out += (i ? "; " : "") + flags[i];
      out += "]";
    }
  }
  return out;
}

std::string docIndex() {
  return "## Where the answers live\n"
         "- `data/DATASET-FORMAT.md` \u2014 the customer-facing dataset contract and the fine-tune-vs-RAG test\n"
         "- `DATASET.md` \u2014 the interchange format and what the trainer enforces\n"
         "- `INTENT-SCHEMA.md` \u2014 the routing/App-Intents schema\n"
         "- `ASSISTANT-MODEL.md` / `ASSISTANT-KNOWLEDGE.md` \u2014 how you yourself are built";
}

}  // namespace LiveContext
}  // namespace assistant
