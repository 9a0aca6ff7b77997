// The one rule for an exported package's name that the wizard's screen, the
// engine and the core tool share.
#include "base/PackageName.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

TEST(PackageName, PlainNamesNotTakenByTheRunFoldersOwnFolders) {
  struct Case {
    const char* name;
    bool plain;
    std::optional<std::string> takes;  // the run folder's own folder it would land on
  };
  const std::vector<Case> cases = {
      {"StoryKit", true, std::nullopt}, {"My-Kit", true, std::nullopt},  {"a", true, std::nullopt},
      {"Data", true, "data"},           {"data", true, "data"},           {"DATA", true, "data"},
      {"adapter", true, "adapter"},     {"Adapter", true, "adapter"},     {"DataKit", true, std::nullopt},
      {"adapters", true, std::nullopt}, {"", false, std::nullopt},        {"9Kit", false, std::nullopt},
      {"_Kit", false, std::nullopt},    {"Kit\xC3\xA9", false, std::nullopt}, {"My Kit", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::isPlainPackageName(c.name), c.plain) << c.name;
    EXPECT_EQ(base::runFolderTakenBy(c.name), c.takes) << c.name;
    EXPECT_EQ(base::isValidPackageName(c.name), c.plain && !c.takes) << c.name;
    EXPECT_EQ(base::packageNameProblem(c.name).has_value(), !(c.plain && !c.takes)) << c.name;
  }
  EXPECT_EQ(base::packageNameProblem("Data"), "the run folder's own data/ folder has that name; choose another name");
  EXPECT_EQ(base::packageNameProblem("9Kit"), std::string(base::kPackageNameRule));
}

// A package whose module is a module its sources import, or a type they
// declare or call by name, would not compile: it is refused with why.
TEST(PackageName, NamesThePackagesSwiftSourcesUseAreRefused) {
  for (const char* used : {"Foundation", "MLXLLM", "MLXLMCommon", "CryptoKit", "Swift", "JSONValue", "Task", "URL"}) {
    EXPECT_FALSE(base::isValidPackageName(used)) << used;
    EXPECT_EQ(base::packageNameProblem(used), "the package's Swift sources already use the name " + std::string(used) +
                                                  " for a module or type they need; choose another name");
  }
  for (const char* free : {"FoundationKit", "MLX-LLM", "JSON-Value", "Tasks", "foundation"}) {
    EXPECT_TRUE(base::isValidPackageName(free)) << free;
    EXPECT_EQ(base::packageNameProblem(free), std::nullopt) << free;
  }
}

// Swift keeps its keywords for itself, the contextual words that cannot name
// a type among them: a package named so would read "public final class class"
// and "import class". Each is refused, naming it, and a name that only
// contains one is free.
TEST(PackageName, WordsSwiftKeepsForItselfAreRefusedNamingThem) {
  for (const char* word : {"class", "struct", "func", "init", "import", "in", "is", "let", "nil", "true", "self",
                           "Self", "Type", "Protocol", "some", "any", "throws", "super", "deinit"}) {
    EXPECT_FALSE(base::isValidPackageName(word)) << word;
    EXPECT_EQ(base::packageNameProblem(word), std::string(word) + " is a word Swift keeps for itself; choose another name");
  }
  for (const char* free : {"Class", "classes", "is-it", "in_", "selfie", "Structs", "Types", "nil2"}) {
    EXPECT_TRUE(base::isValidPackageName(free)) << free;
    EXPECT_EQ(base::packageNameProblem(free), std::nullopt) << free;
  }
}
