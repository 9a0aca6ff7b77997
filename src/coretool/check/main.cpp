// corvane-package-check: loads an exported package's base model and adapter
// with our runtime and answers one input greedily, printing the answer. The
// core tool runs it as a child, so the tool itself stays free of the tensor
// library and its seconds of start-up. An answer cut short by the model's
// context says so on standard error, after a "note: ".
//
//   corvane-package-check <base folder> <adapter folder> <max tokens> <system turn> <input> [<earlier turns>]
//
// The earlier turns, when given, are the conversation before the input, as a
// JSON array of {"role", "content"} objects.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <stdexcept>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/ErrorText.h"
#include "base/Files.h"
#include "lm/AdapterConfiguration.h"
#include "lm/Chat.h"
#include "lm/KernelLibrary.h"
#include "lm/Model.h"
#include "lm/Safetensors.h"

namespace {

// The export reports a package checked when this program answers, so a
// model that computes no numbers (not-a-number or infinite weights, a
// configuration that divides by zero) must fail here rather than answer with
// whatever token the broken logits happen to pick.
class FiniteLogits : public lm::LogitProcessor {
 public:
  explicit FiniteLogits(std::filesystem::path base) : base_(std::move(base)) {}
  void process(std::span<float> logits) override {
    ++step_;
    for (float value : logits)
      if (!std::isfinite(value))
        throw std::runtime_error("the model in " + base_.string() + " with this adapter computes no finite output (" +
                                 (std::isnan(value) ? "not-a-number" : "infinite") + " logits at token " +
                                 std::to_string(step_) + "): its weights or its config.json are damaged");
  }

 private:
  std::filesystem::path base_;
  int step_ = 0;
};

// Adapter weights that are not finite numbers, named with their tensor: the
// output check above would catch them too, without saying which file is wrong.
void refuseNonFiniteWeights(const std::filesystem::path& file) {
  auto weights = lm::safetensors::File::open(file);
  for (const auto& tensor : weights->tensors()) {
    const std::vector<float> values = lm::safetensors::toFloat32(tensor);
    if (!std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); }))
      throw std::runtime_error(file.string() + ": tensor '" + tensor.name + "' holds values that are not finite numbers");
  }
}

struct Answer {
  std::string text;
  std::string stopped;  // why the answer stopped short of its end, or empty
};

Answer answer(const std::filesystem::path& baseFolder, const std::filesystem::path& adapterDir, int maxTokens,
                   const std::string& standingInstruction, const std::string& input, const lm::Conversation& earlier) {
  // The adapter's settings are read as the trainer's score command reads
  // them, against the shape of the model they are put on.
  lm::LoraConfiguration lora =
      lm::readAdapterConfiguration(adapterDir / "adapter_config.json", lm::ModelConfig::fromFolder(baseFolder));
  // The adapter's own file before the seconds the model takes to load: a
  // FIFO, a damaged file or values that are no numbers are refused at once.
  refuseNonFiniteWeights(adapterDir / "adapters.safetensors");

  lm::configureThreads();
  lm::kernels::ensureLoaded();
  auto container = lm::ModelContainer::load(baseFolder);
  return container->perform([&](lm::ModelContext& context) {
    context.model->convertToLora(lora);
    context.model->loadAdapterWeights(adapterDir / "adapters.safetensors");
    context.processor->setNoticeSink([](const std::string&) {});
    const lm::Conversation messages = lm::promptConversation(standingInstruction, earlier, input);
    auto prompt = context.processor->prepare(messages);
    lm::GenerateParameters generate;
    generate.maxTokens = maxTokens;
    generate.temperature = 0;
    FiniteLogits finite(baseFolder);
    auto result = context.model->generate(prompt, generate, {}, &finite);
    Answer answer{context.tokenizer->decode(result.tokens), ""};
    if (result.stop == lm::GenerateResult::Stop::contextFull)
      answer.stopped = lm::contextFullText(context.model->config().maxPositionEmbeddings);
    return answer;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::cerr << "usage: corvane-package-check <base folder> <adapter folder> <max tokens> <system turn> <input> "
                 "[<earlier turns>]\n";
    return 2;
  }
  int maxTokens = 0;
  std::string n = argv[3];
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), maxTokens);
  if (ec != std::errc() || end != n.data() + n.size() || maxTokens < 1) {
    std::cerr << "error: max tokens must be a positive whole number, not \"" << n << "\"\n";
    return 2;
  }
  lm::Conversation earlier;
  if (argc == 7) {
    const nlohmann::json turns = nlohmann::json::parse(argv[6], nullptr, /*allow_exceptions=*/false);
    if (!turns.is_array()) {
      std::cerr << "error: the earlier turns must be a JSON array of {\"role\", \"content\"} objects\n";
      return 2;
    }
    for (const auto& turn : turns) {
      if (!turn.is_object() || !turn.value("role", nlohmann::json()).is_string() ||
          !turn.value("content", nlohmann::json()).is_string()) {
        std::cerr << "error: the earlier turns must be a JSON array of {\"role\", \"content\"} objects\n";
        return 2;
      }
      earlier.push_back({turn["role"].get<std::string>(), turn["content"].get<std::string>()});
    }
  }
  try {
    const Answer reply = answer(argv[1], argv[2], maxTokens, argv[4], argv[5], earlier);
    std::cout << reply.text << std::flush;
    if (!reply.stopped.empty()) std::cerr << "note: " << reply.stopped << "\n";
  } catch (const std::exception& e) {
    std::cerr << "error: " << base::errorText(e) << "\n";
    return 1;
  }
  return 0;
}
