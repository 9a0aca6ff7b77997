#pragma once
// The rule for an exported package's name, one for the wizard's screen, the
// engine and the core tool: the name becomes a folder of the run, a folder
// where the user saves it, a Swift module and an import line.
#include <optional>
#include <string>
#include <string_view>

#include "base/ErrorText.h"

namespace base {

// What a plain package name is made of, in the words every refusal uses.
inline constexpr std::string_view kPackageNameRule =
    "use Latin letters (a-z, A-Z), digits, \"_\" and \"-\", starting with a letter";

// Letters and digits of ASCII, "_" and "-", starting with a letter.
bool isPlainPackageName(std::string_view name);

// The longest package name. The export names files and folders after the
// package with up to a few dozen characters more (".<name>.exporting", the
// temporary ".<module>.swift.tmp-XXXXXX" beside <module>.swift), and each of
// those is a single name of at most kMaxNameCharacters.
inline constexpr size_t kMaxPackageNameCharacters = 128;
static_assert(kMaxPackageNameCharacters + 64 <= kMaxNameCharacters,
              "every file the export names after the package must stay a name this system opens");
// Why `name` is too long to be a package name ("is 300 characters long; a
// package name has at most 128"); none when it is not.
std::optional<std::string> packageNameLengthProblem(std::string_view name);
// The run folder's own folder the name would land on ("adapter", "data", in
// any case, as a case-insensitive file system would take it); none when the
// name is free.
std::optional<std::string> runFolderTakenBy(std::string_view name);
// A name of the table of the names the package's Swift sources use
// (base/SwiftNames.h): a module they import or depend on, a type they
// declare or call by name, a member of their class, or a module or standard
// type an app uses beside the package. A package whose Swift module has such
// a name would not compile or would hide the app's own; the answer record's
// type takes another name instead.
bool isNameTheSwiftSourcesUse(std::string_view swiftName);
// Swift's keywords (of declarations, statements, expressions and types,
// "self" and "Self" among them, and "Type" and "Protocol", which after a dot
// name a type's metatype): written in backquotes where they name a property.
bool isSwiftKeyword(std::string_view word);
// A name Swift keeps for itself where a module or a type is declared or
// imported: every keyword, and the contextual words that cannot name a type
// ("some", "any"). A package whose module has such a name would not compile;
// the answer record's type takes another name instead.
bool isSwiftReservedName(std::string_view name);
// Plain, not too long, not taken by the run folder's own folders, not a
// name the package's sources use and not one Swift keeps for itself.
bool isValidPackageName(std::string_view name);
// Why `name` cannot be a package name, as a clause to follow "can't be
// used: "; none when it can.
std::optional<std::string> packageNameProblem(std::string_view name);

// The Swift module of a package: its name with "-" written "_", since a
// module name is an identifier.
std::string packageModuleName(std::string_view name);

}  // namespace base
