// The one rule for an exported package's name that the wizard's screen, the
// engine and the core tool share.
#include "base/PackageName.h"
#include "base/SwiftNames.h"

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
  for (const char* used : {"Foundation", "MLXLLM", "MLXLMCommon", "CryptoKit"})
    EXPECT_EQ(base::packageNameProblem(used),
              "the package's Swift sources already import the module " + std::string(used) + "; choose another name");
  for (const char* used : {"Task", "URL", "Result", "String"})
    EXPECT_EQ(base::packageNameProblem(used),
              "the package's Swift sources already use the type " + std::string(used) + "; choose another name");
  EXPECT_EQ(base::packageNameProblem("JSONValue"),
            "the package's Swift sources already declare the type JSONValue; choose another name");
  for (const char* free : {"FoundationKit", "MLX-LLM", "JSON-Value", "Tasks", "Fatality", "Bundle-Finder", "Swifty"}) {
    EXPECT_TRUE(base::isValidPackageName(free)) << free;
    EXPECT_EQ(base::packageNameProblem(free), std::nullopt) << free;
  }
}

// Every name of the one table of the names the sources use, and the
// standard types and modules an app imports beside the package, is refused
// naming it; so is a name whose error type ("<name>Error") is one.
TEST(PackageName, EveryNameOfTheSourcesTableIsRefusedNamingIt) {
  for (const auto& entry : base::swift::sourceNames()) {
    const std::string name(entry.name);
    if (base::runFolderTakenBy(name)) continue;  // refused for the run folder's data/ first
    const auto problem = base::packageNameProblem(name);
    ASSERT_TRUE(problem.has_value()) << name;
    EXPECT_NE(problem->find(name), std::string::npos) << *problem;
  }
  const std::vector<std::pair<const char*, const char*>> named = {
      {"Set", "Set is a type of Swift's standard library or Foundation"},
      {"Date", "Date is a type of Swift's standard library or Foundation"},
      {"Hashable", "Hashable is a type of Swift's standard library or Foundation"},
      {"SwiftUI", "SwiftUI is a module of the platform, which an app imports beside the package"},
      {"Darwin", "Darwin is a module of the platform"},
      {"MLXNN", "MLXNN is a module of the MLX packages the package depends on"},
      {"load", "the package's class already has a member load"},
      {"extract", "the package's class already has a member extract"},
      {"package", "the package's Package.swift already declares package"},
      {"POSIX", "the package's error type would be named POSIXError, and POSIXError is a type of Swift's"},
      {"Decoding", "the package's error type would be named DecodingError"},
  };
  for (const auto& [name, reason] : named) {
    const auto problem = base::packageNameProblem(name);
    ASSERT_TRUE(problem.has_value()) << name;
    EXPECT_EQ(problem->rfind(reason, 0), 0u) << *problem;
    const std::string tail = "; choose another name";
    EXPECT_EQ(problem->substr(problem->size() - tail.size()), tail) << *problem;
  }
  // The generated code's own names start with "_", which no package name does.
  EXPECT_FALSE(base::isPlainPackageName(std::string(base::swift::kOwnNamePrefix) + "base"));
  for (const char* free : {"base", "resources", "container", "weights", "sha256", "blocking", "StoryKit"})
    EXPECT_EQ(base::packageNameProblem(free), std::nullopt) << free;
}

// What the package's build brings with it is refused too: the resource
// accessor's own names, the modules its dependencies import, their package
// identities, and a module differing from a refused one only in case, which
// a disk that ignores case takes for it.
TEST(PackageName, NamesThePackagesBuildBringsAreRefused) {
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"fatalError", "the resource accessor the package's build generates already uses the name fatalError"},
      {"BundleFinder", "the resource accessor the package's build generates already uses the name BundleFinder"},
      {"CoreImage", "CoreImage is a module the MLX packages the package depends on import"},
      {"AVFoundation", "AVFoundation is a module the MLX packages the package depends on import"},
      {"mlx-swift", "the package depends on a package named mlx-swift"},
      {"MLX-Swift-Examples", "the package depends on a package named mlx-swift-examples"},
      {"swift-transformers", "the package depends on a package named swift-transformers"},
      {"mlx", "mlx is the module MLX on a disk that ignores case, and the package's Swift sources already import "
              "the module MLX"},
      {"foundation", "foundation is the module Foundation on a disk that ignores case, and the package's Swift "
                     "sources already import the module Foundation"},
      {"tokenizers", "tokenizers is the module Tokenizers on a disk that ignores case, and Tokenizers is a module "
                     "of the MLX packages the package depends on"},
      {"coreimage", "coreimage is the module CoreImage on a disk that ignores case, and CoreImage is a module the "
                    "MLX packages the package depends on import"},
  };
  for (const auto& [name, reason] : refused) {
    SCOPED_TRACE(name);
    const auto problem = base::packageNameProblem(name);
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->rfind(reason, 0), 0u) << *problem;
    EXPECT_FALSE(base::isValidPackageName(name));
  }
  // A type differs by case as a Swift name does: only modules meet a disk.
  for (const char* free : {"task", "url", "bundlefinder", "Jinja2", "mlx-swift-kit"})
    EXPECT_EQ(base::packageNameProblem(free), std::nullopt) << free;
}

// Letters of other scripts are letters, but not the Latin ones a Swift
// module and a folder of every platform take: the rule says so.
TEST(PackageName, TheRuleSaysItWantsLatinLetters) {
  for (const char* name : {"\xCE\x91\xCF\x80\xCF\x8C\xCE\xB4\xCE\xB5\xCE\xB9\xCE\xBE\xCE\xB7",
                           "\xE9\xA0\x98\xE5\x8F\x8E\xE6\x9B\xB8", "Kit\xC3\xA9", "9Kit", "My Kit"})
    EXPECT_EQ(base::packageNameProblem(name),
              "use Latin letters (a-z, A-Z), digits, \"_\" and \"-\", starting with a letter")
        << name;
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
