/*
 * Builds the text of an exported Swift package as plain strings: its manifest, its one library
 * source and its readme. The three builders take the same SwiftPackageText, write no file and may
 * be called in any order, since the only state they share is constant sets of names. Their texts
 * have to agree with one another, so record and property names are worked out anew from the
 * contract by the same helpers, with the same result for the same input. Field names, descriptions
 * and the standing instruction enter Swift code through a step that keeps them inside their
 * literal or comment line.
 */
#include "SwiftSources.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/ErrorText.h"
#include "base/PackageName.h"
#include "base/SwiftNames.h"
#include "base/Utf8.h"
#include "coretool/Export.h"

namespace coretool {
namespace {

// A Swift string literal: backslash, quote and control characters escaped,
// bytes that are not UTF-8 replaced (Swift reads only UTF-8 sources).
std::string lit(const std::string& s) {
  // The text is made valid UTF-8 first, so the loop can walk it by whole characters; next moves
  // pos past the character it returns, and start keeps where that character began.
  const std::string text = base::toValidUtf8(s);
  std::string out = "\"";
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const char32_t c = base::utf8::next(text, pos);
    switch (c) {
      // Doubling the backslash also stops interpolation: an input holding \(x) comes out as \\(x),
      // which Swift reads as those four characters and not as an expression.
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Control characters, the line and paragraph separators (which
        // editors take for line breaks) and the marks that reorder text are
        // written as escapes, so the literal reads as what it holds.
        if (base::isMisleadingCharacter(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(c));
          out += buf;
        } else {
          out.append(text, start, pos - start);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string swiftCommentText(const std::string& s) {
  // Swift ends a comment at a line feed and at a carriage return; every
  // control character is written as a blank, so the text stays on its line.
  const std::string text = base::toValidUtf8(s);
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const char32_t c = base::utf8::next(text, pos);
    // One blank replaces the whole character, however many bytes it takes. A carriage return and
    // line feed in the middle of a description therefore become two blanks, and the text stays a
    // single comment line.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029)
      out += ' ';
    else
      out.append(text, start, pos - start);
  }
  return out;
}

namespace {

// Maps a contract's field type to the type of its property by exact, case-sensitive match. Dates
// and enums stay text, so decoding does not check their format or their allowed values; a type not
// named here falls through to the JSON enum. That last name has to equal base::swift::kJSONValue,
// under which librarySwift declares the enum.
std::string swiftType(const std::string& type) {
  if (type == "number" || type == "float" || type == "double") return "Double";
  if (type == "integer" || type == "int") return "Int";
  if (type == "bool" || type == "boolean") return "Bool";
  if (type == "string" || type == "text" || type == "date" || type == "enum") return "String";
  return "JSONValue";
}

// The record's name as the contract's name gives it: its letters and digits
// of ASCII, each run started in upper case, "Answer" before a leading digit.
std::string plainRecordName(const SwiftPackageText& p) {
  std::string name;
  // Starts true so that the first letter is raised too: "receipt data" gives ReceiptData and "2024
  // tax" gives Answer2024Tax. A character outside ASCII only ends a run, so a name without any
  // ASCII letter or digit comes out as Answer, as does a package without a contract.
  bool upper = true;
  for (char c : p.contract ? p.contract->name : std::string("Answer")) {
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 128) {
      name += upper ? char(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    } else {
      upper = true;
    }
  }
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) name = "Answer" + name;
  return name;
}

}  // namespace

std::string swiftRecordName(const SwiftPackageText& p) {
  // The module's class and error type, every name the sources or an app
  // use beside them, and the words Swift keeps for itself keep their
  // meaning: the record takes "Fields" after its name instead.
  std::string name = plainRecordName(p);
  // The test runs again after each suffix, as the longer name may be taken too. With a module
  // called Receipt and a contract called "receipt", the first round meets the module's name and
  // the next one settles on ReceiptFields, unless that is in use as well.
  while (name == p.module || name == p.module + std::string(base::swift::kErrorSuffix) ||
         base::swift::nameUse(name) || base::isSwiftReservedName(name))
    name += "Fields";
  return name;
}

namespace {

}  // namespace

std::string swiftModuleName(const std::string& packageName) { return base::packageModuleName(packageName); }

namespace {

// Names a property of the record cannot have even in backquotes: the
// record's own coding keys, the types of its properties, and the names that
// after a dot read as the value itself or its initialiser. A field that
// would have one takes the next number, as a name an earlier field took.
// The protocols the record declares itself to conform to.
constexpr std::string_view kRecordConformances[] = {"Codable", "Equatable", "Sendable"};

// Built once on first use and then only read. The check of a declared name and the making of new
// ones both consult this set, so a name added here is refused by the one and numbered by the
// other.
const std::set<std::string>& swiftRecordNames() {
  static const std::set<std::string> names = [] {
    std::set<std::string> n = {"CodingKeys", "CodingKey", std::string(base::swift::kJSONValue), "String", "Double",
                               "Int", "Bool", "self", "Self", "init"};
    for (auto c : kRecordConformances) n.insert(std::string(c));
    return n;
  }();
  return names;
}

// The name before any keyword quoting: letters and digits of the field name,
// a letter after anything else upper-cased, "field" before a leading digit.
std::string plainPropertyName(const std::string& fieldName) {
  std::string name;
  bool upper = false;
  for (char c : fieldName) {
    auto u = static_cast<unsigned char>(c);
    if (u < 128 && std::isalnum(u)) {
      // The first letter keeps the case it came with, since nothing stands before it:
      // "total_amount" gives totalAmount, "_id" gives id and "Total" stays Total. A leading digit
      // is handled after the loop, where "2nd line" ends as field2ndLine.
      name += (upper && !name.empty()) ? char(std::toupper(u)) : c;
      upper = false;
    } else {
      upper = true;
    }
  }
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) name = "field" + name;
  return name;
}

std::string quotedIfKeyword(const std::string& name) {
  return base::isSwiftKeyword(name) ? "`" + name + "`" : name;
}

}  // namespace

bool isSwiftPropertyName(std::string_view declared) {
  std::string name(declared);
  // Backquotes come off before the checks, so a quoted keyword is judged by the name inside, while
  // a bare one is turned away at once. Names from the record's own set fail in either form: init
  // is refused with backquotes and without.
  if (name.size() > 2 && name.front() == '`' && name.back() == '`') {
    name = name.substr(1, name.size() - 2);
  } else if (base::isSwiftKeyword(name)) {
    return false;
  }
  if (name.empty() || swiftRecordNames().count(name) || !std::isalpha(static_cast<unsigned char>(name[0])))
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 128 && std::isalnum(static_cast<unsigned char>(c));
  });
}

// Gives one Swift name for each field, in the fields' order, so callers can pair the two lists by
// index. The result depends on that order: two fields that both reduce to total become total and
// total2, and a later field really called total2 then becomes total22. Reordering a contract's
// fields can therefore rename properties an app already uses.
std::vector<std::string> swiftPropertyNames(const std::vector<std::string>& fieldNames) {
  std::vector<std::string> names;
  std::set<std::string> taken = swiftRecordNames();
  for (const auto& field : fieldNames) {
    const std::string plain = plainPropertyName(field);
    std::string name = plain;
    // The set starts out with the record's reserved names, so even a first field called init
    // becomes init2.
    for (int n = 2; taken.count(name); ++n) name = plain + std::to_string(n);
    // The bare name is stored and the quoted one handed out. Names are thus compared without
    // backquotes, and a repeated keyword is still seen as a repeat and gets its number.
    taken.insert(name);
    names.push_back(quotedIfKeyword(name));
  }
  return names;
}

std::vector<std::string> swiftPropertyNames(const Contract& contract) {
  std::vector<std::string> fieldNames;
  for (const auto& f : contract.fields) fieldNames.push_back(f.name);
  return swiftPropertyNames(fieldNames);
}

std::string packageSwift(const SwiftPackageText& p) {
  // One flag picks both platforms and linkage: an xcframework gets macOS and iOS with a dynamic
  // library, while any other target value gets macOS alone with a static one.
  bool both = p.target == "xcframework";
  std::string s;
  // Swift Package Manager reads the tools version from the top of the manifest, so this line has
  // to stay ahead of the rest.
  s += "// swift-tools-version:5.9\n";
  s += "// Generated by corvane for the package " + p.packageName + ".\n";
  s += "import PackageDescription\n\n";
  s += "let package = Package(\n";
  s += "    name: " + lit(p.packageName) + ",\n";
  s += both ? "    platforms: [.macOS(.v14), .iOS(.v17)],\n" : "    platforms: [.macOS(.v14)],\n";
  s += "    products: [\n";
  s += "        .library(name: " + lit(p.module) + ", type: " + (both ? ".dynamic" : ".static") +
       ", targets: [" + lit(p.module) + "]),\n";
  s += "    ],\n";
  s += "    dependencies: [\n";
  s += "        .package(url: \"https://github.com/ml-explore/mlx-swift-examples\", from: \"2.21.2\"),\n";
  s += "    ],\n";
  s += "    targets: [\n";
  s += "        .target(\n";
  s += "            name: " + lit(p.module) + ",\n";
  s += "            dependencies: [\n";
  // The package argument is the last part of the dependency's URL, by which Swift Package Manager
  // identifies it, so the two have to change together.
  s += "                .product(name: \"MLXLLM\", package: \"mlx-swift-examples\"),\n";
  s += "                .product(name: \"MLXLMCommon\", package: \"mlx-swift-examples\"),\n";
  s += "            ],\n";
  // Copying keeps the folder whole inside the bundle, so the generated load function can look up
  // Resources by name and find adapter and base below it.
  s += "            resources: [.copy(\"Resources\")]\n";
  s += "        ),\n";
  s += "    ]\n";
  s += ")\n";
  return s;
}

// Writes the source from top to bottom: imports, the record and the JSON enum if there is a
// contract, the error type, the model class, then the file-private helpers. Raw strings carry the
// fixed parts and break off wherever a computed name goes in. Inside them a backslash reaches
// Swift unchanged, so \(_name) is Swift interpolation there, while the ordinary strings have to
// double it.
std::string librarySwift(const SwiftPackageText& p) {
  namespace names = base::swift;
  const std::string M = p.module;
  const std::string E = M + std::string(names::kErrorSuffix);
  const std::string R = swiftRecordName(p);
  const std::string J(names::kJSONValue);
  const bool structured = p.contract != nullptr;
  auto n = [](std::string_view name) { return std::string(name); };
  std::string s;
  s += "// " + M + ".swift: generated by corvane for the package " + p.packageName + ".\n";
  s += "// Loads the base model and the LoRA adapter that ship in this package and\n";
  s += "// answers under the standing instruction the adapter was trained with.\n";
  s += "// The code's own names start with \"" + n(names::kOwnNamePrefix) +
       "\", which no package, record or field name does.\n";
  for (auto module : names::libraryImports()) s += "import " + n(module) + "\n";
  s += "\n";

  if (structured) {
    s += "/// " + swiftCommentText(p.contract->description.empty() ? p.contract->name : p.contract->description) + "\n";
    s += "public struct " + R + ":";
    for (size_t i = 0; i < std::size(kRecordConformances); ++i)
      s += (i ? ", " : " ") + n(kRecordConformances[i]);
    s += " {\n";
    const auto properties = swiftPropertyNames(*p.contract);
    for (size_t i = 0; i < p.contract->fields.size(); ++i) {
      const auto& f = p.contract->fields[i];
      if (!f.description.empty()) s += "    /// " + swiftCommentText(f.description) + "\n";
      // Each property is optional so that a key absent from the reply, or given as null, decodes
      // to nil. A key that holds the wrong kind of value still fails the whole record, which
      // extract reports as notAnAnswer.
      s += "    public var " + properties[i] + ": " + swiftType(f.type) + "?\n";
    }
    s += "\n    enum CodingKeys: String, CodingKey {\n";
    // Swift's synthesized coding needs each case to carry its property's name, while the raw value
    // keeps the contract's spelling: total_amount yields case totalAmount = "total_amount".
    for (size_t i = 0; i < p.contract->fields.size(); ++i)
      s += "        case " + properties[i] + " = " + lit(p.contract->fields[i].name) + "\n";
    s += "    }\n}\n\n";
    s += "/// Any JSON value, for contract fields that are lists or records.\n";
    s += "public enum " + J + ": Codable, Equatable, Sendable {\n";
    s += "    case string(String), number(Double), bool(Bool), array([" + J + "]), object([String: " + J + "]), null\n";
    s += R"SWIFT(
    public init(from _decoder: Decoder) throws {
        let _single = try _decoder.singleValueContainer()
        if _single.decodeNil() { self = .null }
        else if let _value = try? _single.decode(Bool.self) { self = .bool(_value) }
        else if let _value = try? _single.decode(Double.self) { self = .number(_value) }
        else if let _value = try? _single.decode(String.self) { self = .string(_value) }
)SWIFT";
    s += "        else if let _value = try? _single.decode([" + J + "].self) { self = .array(_value) }\n";
    // The last attempt uses a plain try: a value that fitted no earlier kind and is not an object
    // either raises its error here instead of being passed over.
    s += "        else { self = .object(try _single.decode([String: " + J + "].self)) }\n";
    // Encoding goes through a single-value container as decoding does, so .number(4.5) is written
    // as a bare 4.5 with no case name around it.
    s += R"SWIFT(    }

    public func encode(to _encoder: Encoder) throws {
        var _single = _encoder.singleValueContainer()
        switch self {
        case .string(let _value): try _single.encode(_value)
        case .number(let _value): try _single.encode(_value)
        case .bool(let _value): try _single.encode(_value)
        case .array(let _value): try _single.encode(_value)
        case .object(let _value): try _single.encode(_value)
        case .null: try _single.encodeNil()
        }
    }
}

)SWIFT";
  }

  // Stands outside the contract branch because loading throws these errors for prose models too;
  // notAnAnswer is thrown by the structured extract alone.
  s += "public enum " + E + ": Error, CustomStringConvertible {\n";
  s += R"SWIFT(    case missingResource(String)
    case download(String)
    case digestMismatch(String)
    case notAnAnswer(String)

    public var description: String {
        switch self {
        case .missingResource(let _name): return "The package is missing its resource \(_name)."
        case .download(let _why): return "Could not download the model weights: \(_why)"
        case .digestMismatch(let _file): return "\(_file) does not match the digest in the package manifest."
        case .notAnAnswer(let _reply): return "The model's reply is not an answer record: \(_reply)"
        }
    }
}

)SWIFT";

  // With @unchecked the compiler does not verify thread safety. The claim rests on the instance
  // storing a single constant, _container, so a mutable property added here would need its own
  // lock.
  s += "public final class " + M + ": @unchecked Sendable {\n";
  s += "    public static let " + n(names::kBaseModelID) + " = " + lit(p.baseModelID) + "\n";
  s += "    /// The system turn the adapter was trained with; the model is only ever asked under it.\n";
  s += "    public static let " + n(names::kStandingInstruction) + " = " + lit(p.standingInstruction) + "\n";
  s += "    static let _maxTokens = " + std::to_string(p.maxTokens) + "\n";
  s += "    static let _weightsBundled = " + std::string(p.bundledWeights ? "true" : "false") + "\n";
  s += "    static let _weightsURL = " + lit(p.weightsURL) + "\n";
  s += "    static let _weights: [(file: String, sha256: String)] = [\n";
  // The digest is later compared as text with the result of _sha256, which is lower-case
  // hexadecimal, so p.weights has to hold it in that form; the same digest in upper case would
  // count as a mismatch.
  for (const auto& [file, digest] : p.weights) s += "        (" + lit(file) + ", " + lit(digest) + "),\n";
  s += "    ]\n\n";
  s += "    private let _container: ModelContainer\n\n";
  // The initialiser is private, so an app gets an instance only through load, after the adapter
  // has gone into the container.
  s += "    private init(container _container: ModelContainer) {\n        self._container = _container\n    }\n\n";
  s += "    /// Loads the base model and the adapter. Without the weights inside the package,\n";
  s += "    /// the first call downloads them once and checks them against the manifest.\n";
  s += "    public static func " + n(names::kLoad) + "() async throws -> " + M + " {\n";
  s += "        guard let _resources = Bundle.module.url(forResource: \"Resources\", withExtension: nil) else {\n";
  s += "            throw " + E + ".missingResource(\"Resources\")\n        }\n";
  s += "        let _base = try await _baseFolder(resources: _resources)\n";
  s += "        let _loaded = try await LLMModelFactory.shared.loadContainer(configuration: ModelConfiguration(directory: _base))\n";
  s += "        let _adapter = _resources.appendingPathComponent(\"adapter\")\n";
  // The order matters: convert first puts LoRA layers into the model, then the adapter's weights
  // are loaded into them. Their number comes from num_layers in adapter_config.json, or is 4 when
  // that is absent, and counts from the model's end: of 28 layers with num_layers 16, the last 16
  // are converted.
  s += R"SWIFT(        try await _loaded.perform { _context in
            let _config = try JSONSerialization.jsonObject(
                with: Data(contentsOf: _adapter.appendingPathComponent("adapter_config.json"))) as? [String: Any]
            let _layers = _config?["num_layers"] as? Int ?? 4
            guard let _lora = _context.model as? LoRAModel else {
)SWIFT";
  s += "                throw " + E + ".missingResource(\"LoRA layers of the base model\")\n";
  s += R"SWIFT(            }
            LoRATrain.convert(model: _context.model, layers: Array(_lora.loraLinearLayers().suffix(_layers)))
            try LoRATrain.loadLoRAWeights(model: _context.model, url: _adapter.appendingPathComponent("adapters.safetensors"))
        }
)SWIFT";
  s += "        return " + M + "(container: _loaded)\n    }\n\n";
  s += "    /// The model's reply to one input, as text.\n";
  s += "    public func " + n(names::kAnswer) + "(_ _text: String) throws -> String {\n";
  s += R"SWIFT(        let _loaded = _container
        return try _blocking {
            try await _loaded.perform { _context in
                var _messages: [[String: String]] = []
)SWIFT";
  s += "                if !Self." + n(names::kStandingInstruction) + ".isEmpty {\n";
  s += "                    _messages.append([\"role\": \"system\", \"content\": Self." + n(names::kStandingInstruction) +
       "])\n";
  // The callback decodes all tokens so far and replaces _reply, so a character split over several
  // tokens comes out whole. Generation stops once the count reaches _maxTokens: with 128, the
  // 128th token is still part of the reply. Temperature 0 takes the likeliest token each time
  // instead of sampling.
  s += R"SWIFT(                }
                _messages.append(["role": "user", "content": _text])
                let _input = try await _context.processor.prepare(input: UserInput(messages: _messages))
                var _reply = ""
                _ = try MLXLMCommon.generate(
                    input: _input, parameters: GenerateParameters(temperature: 0), context: _context
                ) { _tokens in
                    _reply = _context.tokenizer.decode(tokens: _tokens)
                    return _tokens.count >= Self._maxTokens ? .stop : .more
                }
                return _reply
            }
        }
    }

)SWIFT";
  if (structured) {
    s += "    /// Reads the " + R + " fields of one input.\n";
    s += "    public func " + n(names::kExtract) + "(_ _text: String) throws -> " + R + " {\n";
    s += "        let _reply = try " + n(names::kAnswer) + "(_text)\n";
    // Prose around the record is dropped by cutting from the first opening brace to the last
    // closing one. The test _start < _end guards the range, which would trap if the closing brace
    // came first. A reply with two records is cut from the start of one to the end of the other
    // and then fails to decode.
    s += "        guard let _start = _reply.firstIndex(of: \"{\"), let _end = _reply.lastIndex(of: \"}\"), _start < _end else {\n";
    s += "            throw " + E + ".notAnAnswer(_reply)\n        }\n";
    s += "        do {\n";
    s += "            return try JSONDecoder().decode(" + R + ".self, from: Data(_reply[_start..._end].utf8))\n";
    s += "        } catch {\n            throw " + E + ".notAnAnswer(_reply)\n        }\n    }\n\n";
  } else {
    s += "    /// The answers of this model are prose: the reply itself.\n";
    s += "    public func " + n(names::kExtract) + "(_ _text: String) throws -> String {\n        try " +
         n(names::kAnswer) + "(_text)\n    }\n\n";
  }
  s += R"SWIFT(    private static func _baseFolder(resources _resources: URL) async throws -> URL {
        let _packaged = _resources.appendingPathComponent("base")
        if _weightsBundled { return _packaged }
        let _support = try FileManager.default.url(
            for: .applicationSupportDirectory, in: .userDomainMask, appropriateFor: nil, create: true)
)SWIFT";
  s += "        let _folder = _support.appendingPathComponent(" + lit(M) + ").appendingPathComponent(\"base\")\n";
  // Packaged files are copied only where they are missing. A weight file whose digest already
  // matches is skipped, so a load after a failed one fetches just what is still absent or wrong. A
  // URL ending in .safetensors is taken as the file itself when there is one weight file;
  // otherwise it is a folder and the file's name is appended.
  s += R"SWIFT(        try FileManager.default.createDirectory(at: _folder, withIntermediateDirectories: true)
        for _name in try FileManager.default.contentsOfDirectory(atPath: _packaged.path) {
            let _target = _folder.appendingPathComponent(_name)
            if !FileManager.default.fileExists(atPath: _target.path) {
                try FileManager.default.copyItem(at: _packaged.appendingPathComponent(_name), to: _target)
            }
        }
        for (_file, _digest) in _weights {
            let _target = _folder.appendingPathComponent(_file)
            if FileManager.default.fileExists(atPath: _target.path), try _sha256(of: _target) == _digest { continue }
            let _source = _weightsURL.hasSuffix(".safetensors") && _weights.count == 1
                ? URL(string: _weightsURL) : URL(string: _weightsURL)?.appendingPathComponent(_file)
            guard let _source else { )SWIFT";
  s += "throw " + E + ".download(\"the weights URL is not valid: \\(_weightsURL)\") }\n";
  s += R"SWIFT(            let (_downloaded, _) = try await URLSession.shared.download(from: _source)
)SWIFT";
  // The digest is tested on the temporary download, before the old file is touched, so a mismatch
  // leaves the model folder as it was.
  s += "            guard try _sha256(of: _downloaded) == _digest else { throw " + E + ".digestMismatch(_file) }\n";
  // moveItem fails when the target exists, so an old file is removed first, and try? passes over
  // its absence. Further down, _blocking holds the calling thread until a detached task signals; a
  // task that inherited the caller's actor could be waiting for the very thread being held. The
  // outcome is stored before the signal, which is what lets _get unwrap it.
  s += R"SWIFT(            try? FileManager.default.removeItem(at: _target)
            try FileManager.default.moveItem(at: _downloaded, to: _target)
        }
        return _folder
    }

    private static func _sha256(of _file: URL) throws -> String {
        SHA256.hash(data: try Data(contentsOf: _file, options: .mappedIfSafe)).map { String(format: "%02x", $0) }.joined()
    }
}

/// The outcome of async work, handed from the task that runs it to the thread that waits for it.
private final class _Outcome<_Value>: @unchecked Sendable {
    private let _lock = NSLock()
    private var _result: Result<_Value, Error>?

    func _set(_ _value: Result<_Value, Error>) {
        _lock.lock()
        _result = _value
        _lock.unlock()
    }

    func _get() throws -> _Value {
        _lock.lock()
        let _value = _result
        _lock.unlock()
        return try _value!.get()
    }
}

/// Runs async work to completion from synchronous code (the generation itself is synchronous).
/// The result travels in a box that is safe to send: the task writes no captured variable.
private func _blocking<_Value>(_ _body: @escaping @Sendable () async throws -> _Value) throws -> _Value {
    let _done = DispatchSemaphore(value: 0)
    let _outcome = _Outcome<_Value>()
    Task.detached {
        do { _outcome._set(.success(try await _body())) } catch let _error { _outcome._set(.failure(_error)) }
        _done.signal()
    }
    _done.wait()
    return try _outcome._get()
}
)SWIFT";
  return s;
}

std::string packageReadme(const SwiftPackageText& p) {
  std::string s;
  s += "# " + p.packageName + "\n\n";
  s += "A fine-tuned " + p.baseModelID + " with its LoRA adapter, packaged by Corvane.\n\n";
  s += "    import " + p.module + "\n\n";
  // The function names come from the constants librarySwift uses, so the snippet follows the
  // generated API when they change.
  s += "    let model = try await " + p.module + "." + std::string(base::swift::kLoad) + "()\n";
  s += "    let fields = try model." + std::string(base::swift::kExtract) + "(receiptText)\n";
  if (p.contract) {
    // The properties as the app reads them; a field whose Swift name an
    // earlier field already took has a number appended. Each key is said as
    // the source's coding keys write it, escapes and all.
    const auto properties = swiftPropertyNames(*p.contract);
    for (size_t i = 0; i < properties.size(); ++i)
      s += "    fields." + properties[i] + "  // " + lit(p.contract->fields[i].name) + "\n";
  }
  s += "\n";
  if (p.contract) {
    const std::string record = swiftRecordName(p);
    s += "`" + std::string(base::swift::kExtract) + "` returns a `" + record +
         "`, with one optional property for each field of the answer contract";
    const std::string plain = plainRecordName(p);
    // Both names are worked out so that the readme can explain a difference, such as Receipt
    // turned into ReceiptFields by a module called Receipt; when they are equal the remark is left
    // out.
    if (record != plain)
      s += " (the contract's name gives " + plain + ", a name Swift or the package already use, so the record "
           "takes \"Fields\" after it)";
    s += ".\n";
  } else {
    s += "`" + std::string(base::swift::kExtract) + "` returns the model's reply, a `String`.\n";
  }
  s += p.bundledWeights ? "The base model's weights are inside the package (Sources/" + p.module + "/Resources/base).\n"
                        : "The base model's weights are downloaded once on first launch from " + p.weightsURL +
                              " and checked against their SHA-256 digests.\n";
  s += "`Sources/" + p.module + "/Resources/manifest.json` lists the base model, the standing instruction,\n";
  s += "the answer contract and the SHA-256 of every file of the package.\n";
  return s;
}

}  // namespace coretool
