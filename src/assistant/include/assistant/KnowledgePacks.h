#pragma once
// The assistant's knowledge packs: short Markdown documents in one folder
// shipped with the application, joined into the system prompt of the
// reviews, the planning call and the prose judge, with an optional block of
// live facts. Each assembled prompt is identified by the folder's version
// and a short digest of its text, recorded with every call.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace assistant {

class KnowledgePacks {
 public:
  struct PackError : std::runtime_error {
    std::filesystem::path path;
    explicit PackError(std::filesystem::path missing)
        : std::runtime_error("Assistant knowledge pack missing: " + missing.string()), path(std::move(missing)) {}
  };

  struct Assembled {
    std::string text;
    std::string version;
    std::string sha;  // first 16 hex digits of SHA-256 of `text`
    std::vector<std::string> packs;
  };

  // Reads <root>/VERSION; throws PackError naming it when it cannot be read.
  explicit KnowledgePacks(std::filesystem::path root);

  // The application's resources' assistant-packs/ (or one beside the
  // executable) when it holds a VERSION file, else assistant/packs under
  // the core tool's root folder, whether or not that exists.
  static KnowledgePacks discover(const std::filesystem::path& coreToolRoot);
  // The same, with the core tool's root as the host finds it afresh.
  static KnowledgePacks discover();

  // The named packs in order, then the live facts when not empty, joined by
  // "\n\n---\n\n". Pack files are read on every call; a missing or unreadable
  // one throws PackError naming it.
  Assembled assemble(const std::vector<std::string>& names, const std::optional<std::string>& live = std::nullopt) const;

  const std::filesystem::path& root() const { return root_; }
  const std::string& version() const { return version_; }

 private:
  std::filesystem::path root_;
  std::string version_;
};

// Facts about this run of the application that a prompt states as current.
namespace LiveContext {

// The fields of a catalogue row the block names.
struct CatalogModel {
  std::string id;
  std::string displayName;
  std::string params;
  std::string quant;
  std::string arch;
  std::string modelClass;
  std::optional<int64_t> ctxMax;
  bool supported = false;
  std::string status;
};

// The base models the assistant may name, in catalogue order; with none,
// the sentence that tells it not to name any.
std::string catalogBlock(const std::vector<CatalogModel>& models);

// The same from the core tool's catalogue record (anything with `models` of
// rows carrying the fields above); none counts as no catalogue.
template <class Catalog>
std::string catalogBlock(const std::optional<Catalog>& catalog) {
  std::vector<CatalogModel> models;
  if (catalog)
    for (const auto& m : catalog->models)
      models.push_back({m.id, m.displayName, m.params, m.quant, m.arch, m.modelClass,
                        m.ctxMax ? std::optional<int64_t>(*m.ctxMax) : std::nullopt, m.supported, m.status});
  return catalogBlock(models);
}

// Where the documentation the assistant may point to lives.
std::string docIndex();

}  // namespace LiveContext
}  // namespace assistant
