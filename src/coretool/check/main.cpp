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

#include "base/Files.h"
#include "lm/KernelLibrary.h"
#include "lm/Model.h"

namespace {

std::string answer(const std::filesystem::path& baseFolder, const std::filesystem::path& adapterDir, int maxTokens,
                   const std::string& standingInstruction, const std::string& input) {
  auto configFile = adapterDir / "adapter_config.json";
  auto config = nlohmann::json::parse(base::readFile(configFile), nullptr, false);
  if (!config.is_object() || !config.contains("num_layers") || !config["num_layers"].is_number_integer() ||
      !config.contains("lora_parameters") || !config["lora_parameters"].is_object())
    throw std::runtime_error(configFile.string() + " is not an adapter configuration");
  const auto& parameters = config["lora_parameters"];
  lm::LoraConfiguration lora;
  lora.numLayers = config["num_layers"].get<int64_t>();
  lora.rank = parameters.value("rank", lora.rank);
  lora.scale = parameters.value("scale", lora.scale);
  if (parameters.contains("keys") && parameters["keys"].is_array())
    lora.keys = parameters["keys"].get<std::vector<std::string>>();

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
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
