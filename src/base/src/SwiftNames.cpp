/*
 * Keeps the table of names that a package's Swift sources, its dependencies, the platform and the
 * Swift libraries already use, and explains a clash with them. nameMeets looks a name up by exact
 * spelling, optionally with the error type derived from it, while packageMeets ignores case and
 * compares with dependency identities and modules. Both turn the use of the row they hit into a
 * clause through meets, and give nothing when no row matches. They catch different clashes, so a
 * full check of a package name needs both, as in packageNameProblem.
 */
#include "base/SwiftNames.h"

#include <algorithm>
#include <array>

namespace base::swift {

namespace {

using U = NameUse;

// These five also stand in kNames as importedModule. PackageDescription joins them there but not
// here, as it is Package.swift that imports it.
constexpr std::array<std::string_view, 5> kLibraryImports = {"CryptoKit", "Foundation", "MLX", "MLXLLM", "MLXLMCommon"};

// Each row pairs a name with the use reported for it. Lookups walk from the top and stop at the
// first hit, so if a name is added twice the upper row decides the message. Spelling matters:
// "Jinja" the module and "jinja" the package identity are separate rows. The use also decides
// which lookups see a row: nameUse skips dependencyIdentity rows, and packageMeets looks at those
// and the module rows alone.
constexpr SourceName kNames[] = {
    // Imported by the sources (library file, then Package.swift).
    {"CryptoKit", U::importedModule}, {"Foundation", U::importedModule}, {"MLX", U::importedModule},
    {"MLXLLM", U::importedModule}, {"MLXLMCommon", U::importedModule}, {"PackageDescription", U::importedModule},
    // The modules of mlx-swift-examples and the packages it brings: a target
    // of the same name anywhere in the graph is one SwiftPM refuses.
    {"MLXVLM", U::dependencyModule}, {"MLXEmbedders", U::dependencyModule}, {"MLXMNIST", U::dependencyModule},
    {"StableDiffusion", U::dependencyModule}, {"MLXNN", U::dependencyModule}, {"MLXOptimizers", U::dependencyModule},
    {"MLXRandom", U::dependencyModule}, {"MLXFast", U::dependencyModule}, {"MLXFFT", U::dependencyModule},
    {"MLXLinalg", U::dependencyModule}, {"Cmlx", U::dependencyModule}, {"Tokenizers", U::dependencyModule},
    {"Hub", U::dependencyModule}, {"Transformers", U::dependencyModule}, {"Generation", U::dependencyModule},
    {"Models", U::dependencyModule}, {"TensorUtils", U::dependencyModule}, {"Jinja", U::dependencyModule},
    {"Numerics", U::dependencyModule}, {"RealModule", U::dependencyModule}, {"ComplexModule", U::dependencyModule},
    {"Gzip", U::dependencyModule}, {"OrderedCollections", U::dependencyModule}, {"Collections", U::dependencyModule},
    // The platform's modules: the sources' own imports bring some, and an
    // app imports the others beside the package.
    {"Swift", U::platformModule}, {"Darwin", U::platformModule}, {"Glibc", U::platformModule},
    {"Dispatch", U::platformModule}, {"ObjectiveC", U::platformModule}, {"CoreFoundation", U::platformModule},
    {"Combine", U::platformModule}, {"SwiftUI", U::platformModule}, {"UIKit", U::platformModule},
    {"AppKit", U::platformModule}, {"Cocoa", U::platformModule}, {"Observation", U::platformModule},
    {"SwiftData", U::platformModule}, {"CoreGraphics", U::platformModule}, {"CoreData", U::platformModule},
    {"Metal", U::platformModule}, {"Accelerate", U::platformModule}, {"os", U::platformModule},
    {"XCTest", U::platformModule}, {"Testing", U::platformModule}, {"Security", U::platformModule},
    {"Network", U::platformModule}, {"Vision", U::platformModule}, {"CoreML", U::platformModule},
    {"NaturalLanguage", U::platformModule}, {"RegexBuilder", U::platformModule}, {"Synchronization", U::platformModule},
    // Declared by the sources (the module's class and error type take the
    // package's own name).
    {kJSONValue, U::declaredType}, {"CodingKeys", U::declaredType},
    // Called by name in the sources.
    {"String", U::usedType}, {"Double", U::usedType}, {"Int", U::usedType}, {"Bool", U::usedType},
    {"Data", U::usedType}, {"URL", U::usedType}, {"Bundle", U::usedType}, {"FileManager", U::usedType},
    {"URLSession", U::usedType}, {"JSONDecoder", U::usedType}, {"JSONSerialization", U::usedType},
    {"DispatchSemaphore", U::usedType}, {"NSLock", U::usedType}, {"Task", U::usedType}, {"Result", U::usedType},
    {"Decoder", U::usedType}, {"Encoder", U::usedType}, {"Array", U::usedType}, {"Dictionary", U::usedType},
    {"Optional", U::usedType}, {"Codable", U::usedType}, {"CodingKey", U::usedType}, {"Equatable", U::usedType},
    {"Sendable", U::usedType}, {"Error", U::usedType}, {"CustomStringConvertible", U::usedType},
    {"SHA256", U::usedType}, {"ModelContainer", U::usedType}, {"LLMModelFactory", U::usedType},
    {"ModelConfiguration", U::usedType}, {"LoRAModel", U::usedType}, {"LoRATrain", U::usedType},
    {"UserInput", U::usedType}, {"GenerateParameters", U::usedType}, {"Package", U::usedType},
    // Swift's standard library and Foundation: a module or record of one of
    // these names hides it from the package's code and from the app's.
    {"Any", U::standardType}, {"AnyObject", U::standardType}, {"AnyClass", U::standardType},
    {"Void", U::standardType}, {"Never", U::standardType}, {"Float", U::standardType}, {"Float16", U::standardType},
    {"Float32", U::standardType}, {"Float64", U::standardType}, {"Float80", U::standardType},
    {"Int8", U::standardType}, {"Int16", U::standardType}, {"Int32", U::standardType}, {"Int64", U::standardType},
    {"UInt", U::standardType}, {"UInt8", U::standardType}, {"UInt16", U::standardType}, {"UInt32", U::standardType},
    {"UInt64", U::standardType}, {"Character", U::standardType}, {"Substring", U::standardType},
    {"StaticString", U::standardType}, {"Unicode", U::standardType}, {"Set", U::standardType},
    {"ArraySlice", U::standardType}, {"ContiguousArray", U::standardType}, {"Range", U::standardType},
    {"ClosedRange", U::standardType}, {"Sequence", U::standardType}, {"Collection", U::standardType},
    {"IteratorProtocol", U::standardType}, {"Hashable", U::standardType}, {"Hasher", U::standardType},
    {"Comparable", U::standardType}, {"Identifiable", U::standardType}, {"Encodable", U::standardType},
    {"Decodable", U::standardType}, {"RawRepresentable", U::standardType}, {"OptionSet", U::standardType},
    {"CaseIterable", U::standardType}, {"CustomDebugStringConvertible", U::standardType},
    {"LosslessStringConvertible", U::standardType}, {"StringProtocol", U::standardType},
    {"Numeric", U::standardType}, {"BinaryInteger", U::standardType}, {"FixedWidthInteger", U::standardType},
    {"SignedInteger", U::standardType}, {"UnsignedInteger", U::standardType}, {"FloatingPoint", U::standardType},
    {"BinaryFloatingPoint", U::standardType}, {"KeyPath", U::standardType}, {"Mirror", U::standardType},
    {"ObjectIdentifier", U::standardType}, {"Actor", U::standardType}, {"AnyActor", U::standardType},
    {"MainActor", U::standardType}, {"GlobalActor", U::standardType}, {"TaskGroup", U::standardType},
    {"ThrowingTaskGroup", U::standardType}, {"TaskPriority", U::standardType}, {"AsyncSequence", U::standardType},
    {"AsyncStream", U::standardType}, {"AsyncThrowingStream", U::standardType},
    {"CheckedContinuation", U::standardType}, {"UnsafeContinuation", U::standardType},
    {"CancellationError", U::standardType}, {"DecodingError", U::standardType}, {"EncodingError", U::standardType},
    {"Duration", U::standardType}, {"Clock", U::standardType}, {"ContinuousClock", U::standardType},
    {"SuspendingClock", U::standardType}, {"UnsafePointer", U::standardType},
    {"UnsafeMutablePointer", U::standardType}, {"UnsafeRawPointer", U::standardType},
    {"UnsafeBufferPointer", U::standardType}, {"Date", U::standardType}, {"UUID", U::standardType},
    {"Locale", U::standardType}, {"Calendar", U::standardType}, {"TimeZone", U::standardType},
    {"TimeInterval", U::standardType}, {"DateFormatter", U::standardType}, {"NumberFormatter", U::standardType},
    {"Decimal", U::standardType}, {"Measurement", U::standardType}, {"IndexSet", U::standardType},
    {"IndexPath", U::standardType}, {"CharacterSet", U::standardType}, {"AttributedString", U::standardType},
    {"URLRequest", U::standardType}, {"URLResponse", U::standardType}, {"URLError", U::standardType},
    {"URLComponents", U::standardType}, {"CocoaError", U::standardType}, {"POSIXError", U::standardType},
    {"JSONEncoder", U::standardType}, {"PropertyListEncoder", U::standardType},
    {"PropertyListDecoder", U::standardType}, {"UserDefaults", U::standardType}, {"ProcessInfo", U::standardType},
    {"Thread", U::standardType}, {"Timer", U::standardType}, {"RunLoop", U::standardType},
    {"OperationQueue", U::standardType}, {"DispatchQueue", U::standardType}, {"Notification", U::standardType},
    {"NotificationCenter", U::standardType}, {"NSObject", U::standardType}, {"NSString", U::standardType},
    {"NSNumber", U::standardType}, {"NSError", U::standardType}, {"NSRange", U::standardType},
    {"CGFloat", U::standardType}, {"Regex", U::standardType},
    // Members of the generated class: its own code names them unqualified.
    {kLoad, U::classMember}, {kAnswer, U::classMember}, {kExtract, U::classMember}, {kBaseModelID, U::classMember},
    {kStandingInstruction, U::classMember},
    // Package.swift's one declaration.
    {"package", U::manifestName},
    // The resource accessor SwiftPM writes into the module for its bundled
    // files declares its finder class and stops with fatalError.
    {"BundleFinder", U::resourceAccessor}, {"fatalError", U::resourceAccessor},
    // Modules the dependencies' own modules import.
    {"CoreImage", U::dependencyImport}, {"AVFoundation", U::dependencyImport},
    // The identities of the packages the package depends on, directly or
    // through mlx-swift-examples.
    {"mlx-swift", U::dependencyIdentity}, {"mlx-swift-examples", U::dependencyIdentity},
    {"swift-transformers", U::dependencyIdentity}, {"swift-numerics", U::dependencyIdentity},
    {"swift-collections", U::dependencyIdentity}, {"gzipswift", U::dependencyIdentity},
    {"jinja", U::dependencyIdentity}, {"swift-argument-parser", U::dependencyIdentity},
};

// What the sources or an app already do with `name`, as a clause.
std::string meets(std::string_view name, NameUse use) {
  const std::string n(name);
  // There is no default, so a compiler can warn when a new NameUse lacks a clause. The clauses
  // carry no final stop and no advice: packageNameProblem adds "; choose another name", and
  // packageMeets and nameMeets may set words in front.
  switch (use) {
    case U::importedModule: return "the package's Swift sources already import the module " + n;
    case U::dependencyModule: return n + " is a module of the MLX packages the package depends on";
    case U::platformModule: return n + " is a module of the platform, which an app imports beside the package";
    case U::declaredType: return "the package's Swift sources already declare the type " + n;
    case U::usedType: return "the package's Swift sources already use the type " + n;
    case U::standardType:
      return n + " is a type of Swift's standard library or Foundation, which the package's code and the app's "
                 "would no longer find";
    case U::classMember: return "the package's class already has a member " + n;
    case U::manifestName: return "the package's Package.swift already declares " + n;
    case U::resourceAccessor:
      return "the resource accessor the package's build generates already uses the name " + n;
    case U::dependencyImport: return n + " is a module the MLX packages the package depends on import";
    case U::dependencyIdentity: return "the package depends on a package named " + n;
  }
  // Reached only by a value that no case names; without it the function would run off its end,
  // which is undefined behaviour.
  return n;
}

}  // namespace

// The span points at a constant with static storage, so it stays valid for the whole run. It holds
// the dependencyIdentity rows too, which a caller that wants Swift names alone has to skip.
std::span<const SourceName> sourceNames() { return kNames; }

std::span<const std::string_view> libraryImports() { return kLibraryImports; }

// Compares exact spelling: "Tokenizers" gives dependencyModule and "tokenizers" gives nullopt.
// "mlx-swift" gives nullopt although the table lists it, because that row is an identity.
// isNameTheSwiftSourcesUse rests on this answer, so it says yes for platform and standard library
// names too.
std::optional<NameUse> nameUse(std::string_view name) {
  // An identity names a package, never a Swift name.
  auto it = std::find_if(std::begin(kNames), std::end(kNames),
                         [&](const SourceName& n) { return n.name == name && n.use != U::dependencyIdentity; });
  if (it == std::end(kNames)) return std::nullopt;
  return it->use;
}

// packageMeets applies its comparison without case to these uses alone, so a new NameUse that
// stands for a module has to be added here, or names differing from its rows only in case would
// pass. Types and members stay out, since Swift itself tells "string" from "String".
bool namesAModule(NameUse use) {
  return use == U::importedModule || use == U::dependencyModule || use == U::platformModule ||
         use == U::dependencyImport;
}

namespace {
// Folds A to Z only, whatever the locale, which is enough for the module and identity rows, as
// they are ASCII.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has, and would run past the end of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}
}  // namespace

// Finds clashes that exact spelling misses. It takes both forms of the name because the rows
// differ: identities hold hyphens, so "MLX-Swift" has to be compared as typed to meet "mlx-swift",
// while modules are compared with the converted form, "MLX_Swift". A module spelled exactly like
// its row is passed over, so nameMeets has to be asked as well: packageMeets("Hub", "Hub") alone
// gives nullopt.
std::optional<std::string> packageMeets(std::string_view packageName, std::string_view module) {
  for (const SourceName& n : kNames) {
    // The message shows the table's spelling, not the caller's: "MLX-Swift" gives "the package
    // depends on a package named mlx-swift".
    if (n.use == U::dependencyIdentity && sameIgnoringCase(packageName, n.name)) return meets(n.name, n.use);
    // For "jinja" the module row "Jinja" comes before the identity row "jinja", so this branch
    // answers: "jinja is the module Jinja on a disk that ignores case, and Jinja is a module of
    // the MLX packages the package depends on".
    if (namesAModule(n.use) && n.name != module && sameIgnoringCase(module, n.name))
      return std::string(module) + " is the module " + std::string(n.name) + " on a disk that ignores case, and " +
             meets(n.name, n.use);
  }
  return std::nullopt;
}

// The flag is for a name that also gives its class an error type, as a package's module name does.
// With false, only the name itself is looked up.
std::optional<std::string> nameMeets(std::string_view name, bool withErrorType) {
  if (auto use = nameUse(name)) return meets(name, *use);
  if (!withErrorType) return std::nullopt;
  // A name can be free while its error type is not. The message then states the derived name
  // first, since the user never typed it and would not see the link.
  const std::string errorType = std::string(name) + std::string(kErrorSuffix);
  if (auto use = nameUse(errorType))
    return "the package's error type would be named " + errorType + ", and " + meets(errorType, *use);
  return std::nullopt;
}

}  // namespace base::swift
