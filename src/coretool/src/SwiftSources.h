#pragma once
// The Swift text of an exported package: Package.swift and the library
// target's one source file with the small API the usage snippet calls.
#include <string>
#include <string_view>
#include <vector>

#include "coretool/Contract.h"

namespace coretool {

struct SwiftPackageText {
  std::string packageName;  // folder and package name, as the user typed it
  std::string module;       // the Swift module and type name
  std::string target;       // "staticlib" or "xcframework"
  std::string baseModelID;
  std::string standingInstruction;
  bool bundledWeights = true;
  std::string weightsURL;
  std::vector<std::pair<std::string, std::string>> weights;  // file name, SHA-256
  int maxTokens = 128;
  const Contract* contract = nullptr;
};

// `text` as it can stand in a `///` comment line: control characters (a
// carriage return ends the comment as a line feed does) written as blanks.
std::string swiftCommentText(const std::string& text);
// Whether the record may declare a property of this name as written:
// letters and digits starting with a letter, a reserved word only in
// backquotes, and none of the names the record's own declarations use.
bool isSwiftPropertyName(std::string_view declared);

// The answer record's type: the contract's name in Swift's form, with
// "Fields" after it while it is a name the sources or an app already use
// (base/SwiftNames.h), the module's own or its error type's, or a word Swift
// keeps for itself.
std::string swiftRecordName(const SwiftPackageText& p);

std::string packageSwift(const SwiftPackageText& p);
std::string librarySwift(const SwiftPackageText& p);
std::string packageReadme(const SwiftPackageText& p);

}  // namespace coretool
