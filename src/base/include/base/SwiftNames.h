#pragma once
// Every name an exported package's generated Swift sources declare, import
// or call by name, with what they use it for, and the names an app that
// imports the package uses beside it. The generator writes its import lines
// and its public declarations from this table; the package name rule, the
// record and field renaming and the package check ask it whether a name
// would meet one. The generated code's own locals, parameters and helpers
// start with kOwnNamePrefix, which no package, record or field name can.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base::swift {

enum class NameUse {
  importedModule,    // a module the sources import
  dependencyModule,  // a module of the packages the sources depend on
  platformModule,    // a module of the platform an app imports beside the package
  declaredType,      // a type the sources declare
  usedType,          // a type the sources call by name
  standardType,      // a type of Swift's standard library or Foundation an app uses
  classMember,       // a member of the generated class, which the class's code reads unqualified
  manifestName,      // a name Package.swift declares
  resourceAccessor,  // a name the resource accessor SwiftPM generates for the package declares or calls
  dependencyImport,  // a module the modules of the packages the sources depend on import
  dependencyIdentity,  // the identity of a package the package depends on (its URL's last part, any case)
};

struct SourceName {
  std::string_view name;
  NameUse use;
};

// The whole table, in one order.
std::span<const SourceName> sourceNames();

// What the sources or an app use `name` for; none when it is free.
std::optional<NameUse> nameUse(std::string_view name);

// The modules each source file imports, in the order it writes them.
std::span<const std::string_view> libraryImports();
inline constexpr std::string_view kManifestImport = "PackageDescription";

// Names of the generated class's public members, as the generator writes them.
inline constexpr std::string_view kLoad = "load";
inline constexpr std::string_view kAnswer = "answer";
inline constexpr std::string_view kExtract = "extract";
inline constexpr std::string_view kBaseModelID = "baseModelID";
inline constexpr std::string_view kStandingInstruction = "standingInstruction";
// The type the sources declare for a contract field's list or record value.
inline constexpr std::string_view kJSONValue = "JSONValue";
// The suffix of the module's error type ("StoryKitError").
inline constexpr std::string_view kErrorSuffix = "Error";

// Whether `use` names a module, which a folder of the build holds: on a disk
// that ignores case, a module differing from it only in case meets it.
bool namesAModule(NameUse use);

// What every name of the generated code's own starts with.
inline constexpr std::string_view kOwnNamePrefix = "_";

// Why `name` cannot name the package's module, or its record, as the clause
// of a refusal ("the package's Swift sources already use the type Task");
// none when it is free. Asks for the module's error type (name + "Error")
// too when `withErrorType`.
std::optional<std::string> nameMeets(std::string_view name, bool withErrorType);

// Why the package's own name and module cannot be `packageName` and
// `module` beside what its build brings (its dependencies' identities, and
// their modules and the sources' compared without case, as a disk that
// ignores case meets them), as a clause; none when they are free.
std::optional<std::string> packageMeets(std::string_view packageName, std::string_view module);

}  // namespace base::swift
