/*
 * Fills one container from a model folder: the language model first, then the tokenizer, then the
 * input processor, which is built from that tokenizer.
 */
#include "lm/Model.h"

namespace lm {

std::unique_ptr<ModelContainer> ModelContainer::load(const std::filesystem::path& folder) {
  auto container = std::make_unique<ModelContainer>();
  ModelContext& context = container->context_;
  context.folder = folder;
  context.model = LanguageModel::load(folder);
  context.tokenizer = Tokenizer::fromFolder(folder);
  context.processor = std::make_unique<InputProcessor>(context.tokenizer);
  return container;
}

}  // namespace lm
