#include "SwiftSources.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/PackageName.h"
#include "base/Utf8.h"
#include "coretool/Export.h"

namespace coretool {
namespace {

// A Swift string literal: backslash, quote and control characters escaped,
// bytes that are not UTF-8 replaced (Swift reads only UTF-8 sources).
std::string lit(const std::string& s) {
  const std::string text = base::toValidUtf8(s);
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += char(c);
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
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029)
      out += ' ';
    else
      out.append(text, start, pos - start);
  }
  return out;
}

namespace {

std::string swiftType(const std::string& type) {
  if (type == "number" || type == "float" || type == "double") return "Double";
  if (type == "integer" || type == "int") return "Int";
  if (type == "bool" || type == "boolean") return "Bool";
  if (type == "string" || type == "text" || type == "date" || type == "enum") return "String";
  return "JSONValue";
}

std::string recordName(const SwiftPackageText& p) {
  std::string name;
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
  // The sources' own types and modules, the module's class and error, and
  // the words Swift keeps for itself keep their meaning: the record's takes
  // "Fields" after its own name.
  while (name == p.module || name == p.module + "Error" || base::isNameTheSwiftSourcesUse(name) ||
         base::isSwiftReservedName(name))
    name += "Fields";
  return name;
}

}  // namespace

std::string swiftModuleName(const std::string& packageName) { return base::packageModuleName(packageName); }

namespace {

// Names a property of the record cannot have even in backquotes: the
// record's own coding keys, the types of its properties, and the names that
// after a dot read as the value itself or its initialiser. A field that
// would have one takes the next number, as a name an earlier field took.
const std::set<std::string>& swiftRecordNames() {
  static const std::set<std::string> names = {"CodingKeys", "JSONValue", "String", "Double", "Int", "Bool",
                                              "self", "Self", "init"};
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

std::vector<std::string> swiftPropertyNames(const std::vector<std::string>& fieldNames) {
  std::vector<std::string> names;
  std::set<std::string> taken = swiftRecordNames();
  for (const auto& field : fieldNames) {
    const std::string plain = plainPropertyName(field);
    std::string name = plain;
    for (int n = 2; taken.count(name); ++n) name = plain + std::to_string(n);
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
  bool both = p.target == "xcframework";
  std::string s;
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
  s += "                .product(name: \"MLXLLM\", package: \"mlx-swift-examples\"),\n";
  s += "                .product(name: \"MLXLMCommon\", package: \"mlx-swift-examples\"),\n";
  s += "            ],\n";
  s += "            resources: [.copy(\"Resources\")]\n";
  s += "        ),\n";
  s += "    ]\n";
  s += ")\n";
  return s;
}

std::string librarySwift(const SwiftPackageText& p) {
  const std::string M = p.module;
  const std::string R = recordName(p);
  const bool structured = p.contract != nullptr;
  std::string s;
  s += "// " + M + ".swift: generated by corvane for the package " + p.packageName + ".\n";
  s += "// Loads the base model and the LoRA adapter that ship in this package and\n";
  s += "// answers under the standing instruction the adapter was trained with.\n";
  s += "import CryptoKit\nimport Foundation\nimport MLX\nimport MLXLLM\nimport MLXLMCommon\n\n";

  if (structured) {
    s += "/// " + swiftCommentText(p.contract->description.empty() ? p.contract->name : p.contract->description) + "\n";
    s += "public struct " + R + ": Codable, Equatable, Sendable {\n";
    const auto properties = swiftPropertyNames(*p.contract);
    for (size_t i = 0; i < p.contract->fields.size(); ++i) {
      const auto& f = p.contract->fields[i];
      if (!f.description.empty()) s += "    /// " + swiftCommentText(f.description) + "\n";
      s += "    public var " + properties[i] + ": " + swiftType(f.type) + "?\n";
    }
    s += "\n    enum CodingKeys: String, CodingKey {\n";
    for (size_t i = 0; i < p.contract->fields.size(); ++i)
      s += "        case " + properties[i] + " = " + lit(p.contract->fields[i].name) + "\n";
    s += "    }\n}\n\n";
    s += R"SWIFT(/// Any JSON value, for contract fields that are lists or records.
public enum JSONValue: Codable, Equatable, Sendable {
    case string(String), number(Double), bool(Bool), array([JSONValue]), object([String: JSONValue]), null

    public init(from decoder: Decoder) throws {
        let c = try decoder.singleValueContainer()
        if c.decodeNil() { self = .null }
        else if let v = try? c.decode(Bool.self) { self = .bool(v) }
        else if let v = try? c.decode(Double.self) { self = .number(v) }
        else if let v = try? c.decode(String.self) { self = .string(v) }
        else if let v = try? c.decode([JSONValue].self) { self = .array(v) }
        else { self = .object(try c.decode([String: JSONValue].self)) }
    }

    public func encode(to encoder: Encoder) throws {
        var c = encoder.singleValueContainer()
        switch self {
        case .string(let v): try c.encode(v)
        case .number(let v): try c.encode(v)
        case .bool(let v): try c.encode(v)
        case .array(let v): try c.encode(v)
        case .object(let v): try c.encode(v)
        case .null: try c.encodeNil()
        }
    }
}

)SWIFT";
  }

  s += "public enum " + M + "Error: Error, CustomStringConvertible {\n";
  s += R"SWIFT(    case missingResource(String)
    case download(String)
    case digestMismatch(String)
    case notAnAnswer(String)

    public var description: String {
        switch self {
        case .missingResource(let name): return "The package is missing its resource \(name)."
        case .download(let why): return "Could not download the model weights: \(why)"
        case .digestMismatch(let file): return "\(file) does not match the digest in the package manifest."
        case .notAnAnswer(let reply): return "The model's reply is not an answer record: \(reply)"
        }
    }
}

)SWIFT";

  s += "public final class " + M + ": @unchecked Sendable {\n";
  s += "    public static let baseModelID = " + lit(p.baseModelID) + "\n";
  s += "    /// The system turn the adapter was trained with; the model is only ever asked under it.\n";
  s += "    public static let standingInstruction = " + lit(p.standingInstruction) + "\n";
  s += "    static let maxTokens = " + std::to_string(p.maxTokens) + "\n";
  s += "    static let weightsBundled = " + std::string(p.bundledWeights ? "true" : "false") + "\n";
  s += "    static let weightsURL = " + lit(p.weightsURL) + "\n";
  s += "    static let weights: [(file: String, sha256: String)] = [\n";
  for (const auto& [file, digest] : p.weights) s += "        (" + lit(file) + ", " + lit(digest) + "),\n";
  s += "    ]\n\n";
  s += "    private let container: ModelContainer\n\n";
  s += "    private init(container: ModelContainer) {\n        self.container = container\n    }\n\n";
  s += "    /// Loads the base model and the adapter. Without the weights inside the package,\n";
  s += "    /// the first call downloads them once and checks them against the manifest.\n";
  s += "    public static func load() async throws -> " + M + " {\n";
  s += "        guard let resources = Bundle.module.url(forResource: \"Resources\", withExtension: nil) else {\n";
  s += "            throw " + M + "Error.missingResource(\"Resources\")\n        }\n";
  s += "        let base = try await baseFolder(resources: resources)\n";
  s += "        let container = try await LLMModelFactory.shared.loadContainer(configuration: ModelConfiguration(directory: base))\n";
  s += "        let adapter = resources.appendingPathComponent(\"adapter\")\n";
  s += R"SWIFT(        try await container.perform { context in
            let config = try JSONSerialization.jsonObject(
                with: Data(contentsOf: adapter.appendingPathComponent("adapter_config.json"))) as? [String: Any]
            let layers = config?["num_layers"] as? Int ?? 4
            guard let lora = context.model as? LoRAModel else {
)SWIFT";
  s += "                throw " + M + "Error.missingResource(\"LoRA layers of the base model\")\n";
  s += R"SWIFT(            }
            LoRATrain.convert(model: context.model, layers: Array(lora.loraLinearLayers().suffix(layers)))
            try LoRATrain.loadLoRAWeights(model: context.model, url: adapter.appendingPathComponent("adapters.safetensors"))
        }
)SWIFT";
  s += "        return " + M + "(container: container)\n    }\n\n";
  s += R"SWIFT(    /// The model's reply to one input, as text.
    public func answer(_ text: String) throws -> String {
        let container = self.container
        return try blocking {
            try await container.perform { context in
                var messages: [[String: String]] = []
                if !Self.standingInstruction.isEmpty {
                    messages.append(["role": "system", "content": Self.standingInstruction])
                }
                messages.append(["role": "user", "content": text])
                let input = try await context.processor.prepare(input: UserInput(messages: messages))
                var reply = ""
                _ = try MLXLMCommon.generate(
                    input: input, parameters: GenerateParameters(temperature: 0), context: context
                ) { tokens in
                    reply = context.tokenizer.decode(tokens: tokens)
                    return tokens.count >= Self.maxTokens ? .stop : .more
                }
                return reply
            }
        }
    }

)SWIFT";
  if (structured) {
    s += "    /// Reads the " + R + " fields of one input.\n";
    s += "    public func extract(_ text: String) throws -> " + R + " {\n";
    s += "        let reply = try answer(text)\n";
    s += "        guard let start = reply.firstIndex(of: \"{\"), let end = reply.lastIndex(of: \"}\"), start < end else {\n";
    s += "            throw " + M + "Error.notAnAnswer(reply)\n        }\n";
    s += "        do {\n";
    s += "            return try JSONDecoder().decode(" + R + ".self, from: Data(reply[start...end].utf8))\n";
    s += "        } catch {\n            throw " + M + "Error.notAnAnswer(reply)\n        }\n    }\n\n";
  } else {
    s += "    /// The answers of this model are prose: the reply itself.\n";
    s += "    public func extract(_ text: String) throws -> String {\n        try answer(text)\n    }\n\n";
  }
  s += R"SWIFT(    private static func baseFolder(resources: URL) async throws -> URL {
        let packaged = resources.appendingPathComponent("base")
        if weightsBundled { return packaged }
        let support = try FileManager.default.url(
            for: .applicationSupportDirectory, in: .userDomainMask, appropriateFor: nil, create: true)
)SWIFT";
  s += "        let folder = support.appendingPathComponent(" + lit(M) + ").appendingPathComponent(\"base\")\n";
  s += R"SWIFT(        try FileManager.default.createDirectory(at: folder, withIntermediateDirectories: true)
        for name in try FileManager.default.contentsOfDirectory(atPath: packaged.path) {
            let target = folder.appendingPathComponent(name)
            if !FileManager.default.fileExists(atPath: target.path) {
                try FileManager.default.copyItem(at: packaged.appendingPathComponent(name), to: target)
            }
        }
        for (file, digest) in weights {
            let target = folder.appendingPathComponent(file)
            if FileManager.default.fileExists(atPath: target.path), try sha256(of: target) == digest { continue }
            let source = weightsURL.hasSuffix(".safetensors") && weights.count == 1
                ? URL(string: weightsURL) : URL(string: weightsURL)?.appendingPathComponent(file)
            guard let source else { )SWIFT";
  s += "throw " + M + "Error.download(\"the weights URL is not valid: \\(weightsURL)\") }\n";
  s += R"SWIFT(            let (downloaded, _) = try await URLSession.shared.download(from: source)
)SWIFT";
  s += "            guard try sha256(of: downloaded) == digest else { throw " + M + "Error.digestMismatch(file) }\n";
  s += R"SWIFT(            try? FileManager.default.removeItem(at: target)
            try FileManager.default.moveItem(at: downloaded, to: target)
        }
        return folder
    }

    private static func sha256(of file: URL) throws -> String {
        SHA256.hash(data: try Data(contentsOf: file, options: .mappedIfSafe)).map { String(format: "%02x", $0) }.joined()
    }
}

/// Runs async work to completion from synchronous code (the generation itself is synchronous).
private func blocking<T>(_ body: @escaping @Sendable () async throws -> T) throws -> T {
    let done = DispatchSemaphore(value: 0)
    var result: Result<T, Error>!
    Task.detached {
        do { result = .success(try await body()) } catch { result = .failure(error) }
        done.signal()
    }
    done.wait()
    return try result.get()
}
)SWIFT";
  return s;
}

std::string packageReadme(const SwiftPackageText& p) {
  std::string s;
  s += "# " + p.packageName + "\n\n";
  s += "A fine-tuned " + p.baseModelID + " with its LoRA adapter, packaged by Corvane.\n\n";
  s += "    import " + p.module + "\n\n";
  s += "    let model = try await " + p.module + ".load()\n";
  s += "    let fields = try model.extract(receiptText)\n";
  if (p.contract) {
    // The properties as the app reads them; a field whose Swift name an
    // earlier field already took has a number appended.
    const auto properties = swiftPropertyNames(*p.contract);
    for (size_t i = 0; i < properties.size(); ++i)
      s += "    fields." + properties[i] + "  // \"" + swiftCommentText(p.contract->fields[i].name) + "\"\n";
  }
  s += "\n";
  s += p.bundledWeights ? "The base model's weights are inside the package (Sources/" + p.module + "/Resources/base).\n"
                        : "The base model's weights are downloaded once on first launch from " + p.weightsURL +
                              " and checked against their SHA-256 digests.\n";
  s += "`Sources/" + p.module + "/Resources/manifest.json` lists the base model, the standing instruction,\n";
  s += "the answer contract and the SHA-256 of every file of the package.\n";
  return s;
}

}  // namespace coretool
