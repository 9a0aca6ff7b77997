/*
 * Checks how a pack folder is chosen, how named packs are joined into one text with a version and
 * a short hash, and how the model catalogue is worded. The folder tests write small pack files
 * into scratch folders, let discover pick a root, then call assemble and compare the result
 * exactly. They share the host's resources path, which the fixture sets before a test and clears
 * after it. The last test runs the same loading code over the real pack folders named by two build
 * macros.
 */
#include "AssistantTestSupport.h"
#include "assistant/KnowledgePacks.h"

using namespace testsupport;
using assistant::KnowledgePacks;
namespace LiveContext = assistant::LiveContext;

namespace {
// The resources path lives in a host object outside the fixture, so TearDown clears it; otherwise
// a later test would still see this test's folder.
struct PackFolders : ::testing::Test {
  void SetUp() override {
    resources = scratch("resources");
    core = scratch("core");
    assistant::host().resources = resources;
  }
  void TearDown() override { assistant::host().resources.reset(); }
  fs::path resources, core;
};
}  // namespace

TEST_F(PackFolders, TheResourcesWinOnlyWithAVersionFile) {
  // A pack file alone does not make the resources folder count: with no VERSION beside it,
  // discover falls through to the core folder.
  writeFile(resources / "assistant-packs" / "core-brief.md", "from resources");
  writeFile(core / "assistant" / "packs" / "VERSION", "  core-7 \n");
  KnowledgePacks packs = KnowledgePacks::discover(core);
  EXPECT_EQ(packs.root(), core / "assistant" / "packs");
  EXPECT_EQ(packs.version(), "core-7");

  // The presence of the file decides, not its content. A lone newline is enough to select the
  // resources folder, and trimming then leaves an empty version.
  writeFile(resources / "assistant-packs" / "VERSION", "\n");
  KnowledgePacks shipped = KnowledgePacks::discover(core);
  EXPECT_EQ(shipped.root(), resources / "assistant-packs");
  EXPECT_EQ(shipped.version(), "");
}

TEST_F(PackFolders, AMissingFolderOrPackNamesTheFile) {
  // With neither folder present, the error names the VERSION path under core, the last place
  // looked.
  try {
    KnowledgePacks::discover(core);
    FAIL() << "no pack folder anywhere";
  } catch (const KnowledgePacks::PackError& e) {
    EXPECT_EQ(std::string(e.what()), "Assistant knowledge pack missing: " + (core / "assistant/packs/VERSION").string());
  }
  writeFile(core / "assistant" / "packs" / "VERSION", "1");
  // The bytes FF FE are not valid UTF-8, so this pack exists but cannot be read as text. It must
  // raise the same error type as an absent pack, with its own path.
  writeFile(core / "assistant" / "packs" / "bad.md", "\xff\xfe");
  KnowledgePacks packs(core / "assistant" / "packs");
  for (const char* name : {"absent", "bad"}) {
    try {
      packs.assemble({name});
      FAIL() << name;
    } catch (const KnowledgePacks::PackError& e) {
      EXPECT_EQ(e.path, core / "assistant" / "packs" / (std::string(name) + ".md"));
    }
  }
}

TEST_F(PackFolders, AssemblesPacksAndLiveFacts) {
  fs::path root = resources / "assistant-packs";
  writeFile(root / "VERSION", "v3");
  writeFile(root / "one.md", "# One\n");
  writeFile(root / "two.md", "Two");
  KnowledgePacks packs = KnowledgePacks::discover(core);

  auto alone = packs.assemble({"one"});
  EXPECT_EQ(alone.text, "# One\n");
  EXPECT_EQ(packs.assemble({"one"}, std::string()).text, "# One\n");
  // Packs are joined by a blank line, three dashes and a blank line. "# One\n" keeps its own
  // newline, so three newlines come before the first dashes, while "Two" gets two. Live facts
  // follow as a last section under a fixed heading; empty facts add no section, as the check above
  // shows.
  auto both = packs.assemble({"one", "two"}, std::string("facts"));
  EXPECT_EQ(both.text,
            "# One\n\n\n---\n\nTwo\n\n---\n\n# Current facts (as of this session \u2014 trust these over anything you "
            "recall)\n\nfacts");
  EXPECT_EQ(both.version, "v3");
  EXPECT_EQ(both.packs, (std::vector<std::string>{"one", "two"}));
  // SHA-256 of "# One\n".
  EXPECT_EQ(alone.sha, "5add2e4a6306bb1b");
  // The digest is cut to its first 16 hex characters.
  EXPECT_EQ(alone.sha.size(), 16u);
  EXPECT_NE(packs.assemble({"two"}).sha, packs.assemble({"one"}).sha);

  // Packs are read afresh each time; the version only when the folder is loaded.
  writeFile(root / "one.md", "# One!\n");
  writeFile(root / "VERSION", "v4");
  auto edited = packs.assemble({"one"});
  EXPECT_NE(edited.sha, alone.sha);
  EXPECT_EQ(edited.version, "v3");
}

TEST(LiveContext, CatalogueBlock) {
  EXPECT_EQ(LiveContext::catalogBlock(std::vector<LiveContext::CatalogModel>{}),
            "Base-model catalogue: unavailable this session. Do not name a specific model id.");
  // The three rows cover the optional parts of a line. A missing context length reads
  // "unmeasured", "ready" gives "on disk now", and the second row's two notes share one bracket,
  // joined by a semicolon. The third row has nothing to note, so it gets no bracket.
  std::vector<LiveContext::CatalogModel> models = {
      {"stories260k", "Stories 260K", "260K", "f32", "llama", "tiny", std::nullopt, true, "ready"},
      {"big", "Big One", "7B", "4bit", "qwen2", "large", 32768, false, "coming-soon"},
      {"mid", "Mid", "1B", "8bit", "llama", "small", 4096, true, "downloadable"},
  };
  EXPECT_EQ(LiveContext::catalogBlock(models),
            "## Base models available (these ids and no others)\n"
            "- `stories260k` \u2014 Stories 260K, 260K f32, llama, class tiny, context unmeasured [on disk now]\n"
            "- `big` \u2014 Big One, 7B 4bit, qwen2, class large, context 32768 [UNSUPPORTED \u2014 never recommend; "
            "not downloadable yet]\n"
            "- `mid` \u2014 Mid, 1B 8bit, llama, class small, context 4096");

  // A type local to this test can only be accepted by a template, so this shows that a holder with
  // a models member will do. An empty optional reads the same as an empty list.
  struct Catalog {
    std::vector<LiveContext::CatalogModel> models;
  };
  EXPECT_EQ(LiveContext::catalogBlock(std::optional<Catalog>()), LiveContext::catalogBlock(std::vector<LiveContext::CatalogModel>{}));
  EXPECT_EQ(LiveContext::catalogBlock(std::optional<Catalog>(Catalog{models})), LiveContext::catalogBlock(models));
  EXPECT_EQ(LiveContext::docIndex().rfind("## Where the answers live\n- `data/DATASET-FORMAT.md` \u2014 ", 0), 0u);
}

TEST(ShippedPacks, EveryNamedPackIsThereAndReadable) {
  const char* names[] = {"core-brief",   "role-critic",  "role-guide",   "data-doctrine", "case-file",
                         "playbook",     "job-validity", "job-quality",  "job-evalset",   "job-results",
                         "job-answer",   "job-plan",     "shots-quality", "shots-plan"};
  // The source folder and the built one are both checked, so a pack that was not carried over to
  // the build fails here. A missing folder is reported and skipped, which lets the other one still
  // be tested.
  for (const char* folder : {CORVANE_PACKS_SOURCE, CORVANE_PACKS_BUILT}) {
    if (!fs::exists(folder)) {
      ADD_FAILURE() << folder << " is missing";
      continue;
    }
    KnowledgePacks packs{fs::path(folder)};
    EXPECT_FALSE(packs.version().empty()) << folder;
    for (const char* name : names) {
      auto assembled = packs.assemble({name});
      EXPECT_GT(assembled.text.size(), 200u) << folder << "/" << name;
    }
  }
}
