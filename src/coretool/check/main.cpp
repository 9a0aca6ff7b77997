// corvane-package-check: loads an exported package's base model and adapter
// with our runtime and answers one input greedily, printing the answer. The
// core tool runs it as a child, so the tool itself stays free of the tensor
// library and its seconds of start-up.
//
//   corvane-package-check <base folder> <adapter folder> <max tokens> <system turn> <input>
#include <charconv>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/ErrorText.h"
#include "base/Files.h"
#include "lm/KernelLibrary.h"
#include "lm/Model.h"

namespace {

using nlohmann::json;

// The adapter's settings, each field checked for its kind so that a wrong one
// is named with its file instead of failing inside the JSON library.
lm::LoraConfiguration readAdapterConfiguration(const std::filesystem::path& file) {
  auto fail = [&](const std::string& what) { return std::runtime_error(file.string() + ": " + what); };
  auto config = json::parse(base::readFile(file), nullptr, false);
  if (config.is_discarded()) throw fail("not valid JSON: the file is damaged or cut short");
  if (!config.is_object()) throw fail("not a JSON object, so not an adapter configuration");
  auto wholeNumber = [&](const json& object, const char* key, const std::string& name, int64_t fallback,
                         bool required) -> int64_t {
    auto it = object.find(key);
    if (it == object.end()) {
      if (required) throw fail("\"" + name + "\" is missing");
      return fallback;
    }
    if (!it->is_number_integer() || it->get<int64_t>() < 1) throw fail("\"" + name + "\" must be a whole number of at least 1");
    return it->get<int64_t>();
  };
  auto parameters = config.find("lora_parameters");
  if (parameters == config.end() || !parameters->is_object()) throw fail("\"lora_parameters\" must be an object");
  lm::LoraConfiguration lora;
  lora.numLayers = wholeNumber(config, "num_layers", "num_layers", 0, true);
  lora.rank = wholeNumber(*parameters, "rank", "lora_parameters.rank", lora.rank, false);
  if (auto scale = parameters->find("scale"); scale != parameters->end()) {
    if (!scale->is_number() || !(scale->get<double>() > 0) || scale->get<double>() > 1e6)
      throw fail("\"lora_parameters.scale\" must be a number above 0");
    lora.scale = scale->get<float>();
  }
  if (auto keys = parameters->find("keys"); keys != parameters->end()) {
    if (!keys->is_array()) throw fail("\"lora_parameters.keys\" must be a list of texts");
    lora.keys.clear();
    for (const auto& key : *keys) {
      if (!key.is_string()) throw fail("\"lora_parameters.keys\" must be a list of texts");
      lora.keys.push_back(key.get<std::string>());
    }
  }
  return lora;
}

std::string answer(const std::filesystem::path& baseFolder, const std::filesystem::path& adapterDir, int maxTokens,
                   const std::string& standingInstruction, const std::string& input) {
  lm::LoraConfiguration lora = readAdapterConfiguration(adapterDir / "adapter_config.json");

  lm::configureThreads();
  lm::kernels::ensureLoaded();
  auto container = lm::ModelContainer::load(baseFolder);
  return container->perform([&](lm::ModelContext& context) {
    context.model->convertToLora(lora);
    context.model->loadAdapterWeights(adapterDir / "adapters.safetensors");
    context.processor->setNoticeSink([](const std::string&) {});
    lm::Conversation messages;
    if (!standingInstruction.empty()) messages.push_back({"system", standingInstruction});
    messages.push_back({"user", input});
    auto prompt = context.processor->prepare(messages);
    lm::GenerateParameters generate;
    generate.maxTokens = maxTokens;
    generate.temperature = 0;
    auto result = context.model->generate(prompt, generate);
    return context.tokenizer->decode(result.tokens);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: corvane-package-check <base folder> <adapter folder> <max tokens> <system turn> <input>\n";
    return 2;
  }
  int maxTokens = 0;
  std::string n = argv[3];
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), maxTokens);
  if (ec != std::errc() || end != n.data() + n.size() || maxTokens < 1) {
    std::cerr << "error: max tokens must be a positive whole number, not \"" << n << "\"\n";
    return 2;
  }
  try {
    std::cout << answer(argv[1], argv[2], maxTokens, argv[4], argv[5]) << std::flush;
  } catch (const std::exception& e) {
    std::cerr << "error: " << base::errorText(e) << "\n";
    return 1;
  }
  return 0;
}
