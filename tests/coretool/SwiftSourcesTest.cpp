// The generated Swift sources against the one table of the names they use
// (base/SwiftNames.h): the list of names here is read from the generator's
// own output, never kept by hand, so a name the generator starts to write is
// one the name rule knows or one no accepted name can be.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "SwiftLexer.h"
#include "SwiftSources.h"
#include "base/PackageName.h"
#include "base/SwiftNames.h"
#include "coretool/Export.h"

namespace {

using coretool::swiftlex::Token;

coretool::Contract receiptContract(const std::string& name = "Receipt") {
  coretool::Contract c;
  c.name = name;
  c.description = "A receipt's key lines.";
  c.fields = {{"merchant", "string", std::nullopt, {}, "Who sold it"},
              {"total", "number", std::nullopt, {}, ""},
              {"items", "list", std::nullopt, {}, ""},
              {"paid", "bool", std::nullopt, {}, ""},
              {"count", "integer", std::nullopt, {}, ""}};
  return c;
}

coretool::SwiftPackageText packageText(const std::string& name, const coretool::Contract* contract, bool bundled) {
  coretool::SwiftPackageText p;
  p.packageName = name;
  p.module = base::packageModuleName(name);
  p.target = "staticlib";
  p.baseModelID = "stories260K";
  p.standingInstruction = "Read the receipt.";
  p.bundledWeights = bundled;
  p.weightsURL = bundled ? "" : "https://example.com/w.safetensors";
  p.weights = {{"model.safetensors", std::string(64, 'a')}};
  p.contract = contract;
  return p;
}

// Every form of the library source: with a contract and without, weights
// inside and downloaded.
std::vector<std::string> librarySources(const std::string& name) {
  static const coretool::Contract contract = receiptContract();
  std::vector<std::string> out;
  for (const coretool::Contract* c : {&contract, static_cast<const coretool::Contract*>(nullptr)})
    for (bool bundled : {true, false}) out.push_back(coretool::librarySwift(packageText(name, c, bundled)));
  return out;
}

// Every identifier the generator writes, as written and with a leading "_"
// taken off (a local "_base" is the name "base" would have been).
std::set<std::string> generatorsOwnNames() {
  std::set<std::string> names;
  auto add = [&](const std::string& text) {
    for (const Token& t : coretool::swiftlex::tokens(text)) {
      if (t.kind != Token::identifier) continue;
      names.insert(t.text);
      if (t.text.size() > 1 && t.text[0] == '_') names.insert(t.text.substr(1));
    }
  };
  for (const auto& s : librarySources("StoryKit")) add(s);
  add(coretool::packageSwift(packageText("StoryKit", nullptr, true)));
  return names;
}

}  // namespace

// Each name the library source reads as code is a Swift word, one of the
// generator's own (which start with "_"), a name the table knows (so the
// name rule refuses it), or the module's, its error type's, the record's or
// a property's. A member of a type other than the module's class is reached
// only after a dot, so it meets nothing.
TEST(SwiftSources, EveryNameTheGeneratedCodeReadsIsKnownToTheNameRule) {
  const coretool::Contract contract = receiptContract();
  std::set<std::string> own = {"StoryKit", "StoryKitError", "Receipt"};
  for (const auto& p : coretool::swiftPropertyNames(contract)) own.insert(p);
  for (const auto& source : librarySources("StoryKit")) {
    const auto tokens = coretool::swiftlex::tokens(source);
    std::set<size_t> members;
    for (const auto& d : coretool::swiftlex::declarations(tokens))
      if (d.member && d.enclosingType != "StoryKit") members.insert(d.token);
    for (size_t i = 0; i < tokens.size(); ++i) {
      const Token& t = tokens[i];
      if (t.kind != Token::identifier || t.afterDot || t.attribute || t.label || members.count(i)) continue;
      const bool known = t.text.rfind(std::string(base::swift::kOwnNamePrefix), 0) == 0 || own.count(t.text) ||
                         base::swift::nameUse(t.text).has_value();
      EXPECT_TRUE(known) << t.text << " (line " << t.line << ") is a name the generator writes that the name rule "
                         << "does not know and a package could have";
    }
    EXPECT_NO_THROW(coretool::verifyLibrarySource("StoryKit.swift", source, "StoryKit"));
  }
  // The imports are the table's.
  const std::string source = librarySources("StoryKit").front();
  for (auto module : base::swift::libraryImports())
    EXPECT_NE(source.find("\nimport " + std::string(module) + "\n"), std::string::npos) << module;
}

// Every name the generator writes, and the names a new user tried, is either
// refused naming itself, or gives sources in which no declaration meets
// another: read for it by the package check, under every form of the source.
TEST(SwiftSources, EveryNameIsRefusedNamingWhatItMeetsOrGivesSourcesWhoseNamesMeetNothing) {
  std::set<std::string> names = generatorsOwnNames();
  for (const char* tried :
       {"base", "resources", "container", "load", "answer", "extract", "weights", "sha256", "blocking", "Set", "Float",
        "Date", "Void", "Never", "Hashable", "Character", "SwiftUI", "UIKit", "AppKit", "Combine", "Darwin", "Result",
        "Task", "Foundation", "String", "MLX", "MLXLLM", "MLXLMCommon", "CryptoKit", "Cocoa", "URL", "Decoding",
        "context", "reply", "text", "error", "value", "Outcome", "package", "StoryKit", "Receipt", "ReceiptFields"})
    names.insert(tried);
  size_t refused = 0, accepted = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    if (!base::isPlainPackageName(name)) continue;
    if (auto problem = base::packageNameProblem(name)) {
      ++refused;
      if (!base::runFolderTakenBy(name)) EXPECT_NE(problem->find(name), std::string::npos) << *problem;
      continue;
    }
    ++accepted;
    for (const auto& source : librarySources(name)) {
      try {
        coretool::verifyLibrarySource(name + ".swift", source, base::packageModuleName(name));
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
  EXPECT_GT(refused, 40u);
  EXPECT_GT(accepted, 40u);
}

// The package check reads a source for a declaration that meets another,
// and for a captured variable written in a Task's closure: the forms the
// generator wrote before are refused, naming the line.
TEST(SwiftSources, TheCheckRefusesADeclarationThatHidesANameAndATaskThatWritesACapture) {
  const std::string good = librarySources("base").front();
  struct Broken {
    const char* what;
    std::string from, to;
    std::string refusal;
  };
  const std::vector<Broken> broken = {
      {"a local named as the class", "let _base = try await _baseFolder(resources: _resources)\n",
       "let base = try await _baseFolder(resources: _resources)\n        _ = base(container: _loaded)\n",
       "declares the constant base, which hides the class base of line "},
      {"a member named as the class", "static let _maxTokens = ", "static let base = ",
       "declares the constant property base, which hides the class base of line "},
      {"a top-level helper named as the class", "private func _blocking<", "private func base<",
       "declares base twice, as the class of line "},
      {"a local named as a type the file names", "let _layers = _config?", "let Int = _config?",
       "declares the constant Int, which hides the type Int where line "},
      {"a captured variable written in the task",
       "    let _outcome = _Outcome<_Value>()\n    Task.detached {\n        do { _outcome._set(.success(try await "
       "_body())) } catch let _error { _outcome._set(.failure(_error)) }",
       "    var _result: Result<_Value, Error>!\n    Task.detached {\n        do { _result = .success(try await "
       "_body()) } catch { _result = .failure(error) }",
       "writes the captured variable _result inside a Task's closure, which Swift refuses"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.what);
    std::string text = good;
    ASSERT_NE(text.find(b.from), std::string::npos);
    text.replace(text.find(b.from), b.from.size(), b.to);
    try {
      coretool::verifyLibrarySource("base.swift", text, "base");
      ADD_FAILURE() << "the check passed it";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("base.swift " + b.refusal, 0), 0u) << e.what();
    }
  }
}

// A record named after a type of Swift's or of the sources takes "Fields"
// after its name, and the README says which type `extract` returns and why.
TEST(SwiftSources, ARecordNamedAsAStandardTypeIsRenamedAndTheReadmeNamesIt) {
  for (const char* name : {"Date", "Set", "Void", "Hashable", "Actor", "Result", "StoryKit", "StoryKitError"}) {
    SCOPED_TRACE(name);
    const coretool::Contract contract = receiptContract(name);
    const auto text = packageText("StoryKit", &contract, true);
    EXPECT_EQ(coretool::swiftRecordName(text), std::string(name) + "Fields");
    const std::string readme = coretool::packageReadme(text);
    EXPECT_NE(readme.find("`extract` returns a `" + std::string(name) + "Fields`"), std::string::npos) << readme;
    EXPECT_NE(readme.find("the contract's name gives " + std::string(name) + ", a name Swift or the package already "
                          "use"),
              std::string::npos)
        << readme;
    EXPECT_NO_THROW(coretool::verifyLibrarySource("StoryKit.swift", coretool::librarySwift(text), "StoryKit"));
  }
  const coretool::Contract receipt = receiptContract();
  const std::string readme = coretool::packageReadme(packageText("StoryKit", &receipt, true));
  EXPECT_NE(readme.find("`extract` returns a `Receipt`, with one optional property for each field"), std::string::npos)
      << readme;
  EXPECT_NE(coretool::packageReadme(packageText("StoryKit", nullptr, true)).find("`extract` returns the model's reply"),
            std::string::npos);
}

// A key holding a line separator or a mark that reorders text is said in the
// README as the coding keys write it, an escape in a Swift string.
TEST(SwiftSources, KeysAreSaidAsTheCodingKeysWriteThem) {
  coretool::Contract c = receiptContract();
  c.fields = {{"cur\u2028rency", "string", std::nullopt, {}, ""}, {"to\u202Etal", "number", std::nullopt, {}, ""},
              {"say \"hi\"", "string", std::nullopt, {}, ""}};
  const auto text = packageText("StoryKit", &c, true);
  const std::string readme = coretool::packageReadme(text);
  const std::string swift = coretool::librarySwift(text);
  for (const auto& [property, key] : std::vector<std::pair<std::string, std::string>>{
           {"curRency", "\"cur\\u{2028}rency\""}, {"toTal", "\"to\\u{202e}tal\""}, {"sayHi", "\"say \\\"hi\\\"\""}}) {
    EXPECT_NE(readme.find("    fields." + property + "  // " + key + "\n"), std::string::npos) << readme;
    EXPECT_NE(swift.find("        case " + property + " = " + key + "\n"), std::string::npos) << swift;
  }
  EXPECT_EQ(readme.find("\u2028"), std::string::npos);
  EXPECT_NO_THROW(coretool::verifyLibrarySource("StoryKit.swift", swift, "StoryKit"));
}
