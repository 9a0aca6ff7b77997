/*
 * Moves the training settings between JSON and a typed struct and decides which values a run may
 * use. Reading and checking are separate steps: fromJson rejects missing or mistyped fields but
 * accepts any value that fits, and validate then applies the ranges. A caller that takes outside
 * input needs both, in that order. toJson writes the same keys that fromJson reads.
 */
#include "training/NativeTrainingConfiguration.h"

#include "JsonFields.h"
#include "base/ErrorText.h"
#include "training/NativeTrainerError.h"

namespace training {

// Throws at the first rule broken, so a configuration with several problems reports one. The lower
// bounds run before the upper ones, so the later checks can count on a rate and a scale that are
// real numbers above 0.
void NativeTrainingConfiguration::validate() const {
  if (model.empty()) throw NativeTrainerError::invalidConfiguration("model path is empty");
  if (data.empty()) throw NativeTrainerError::invalidConfiguration("data path is empty");
  if (adapterPath.empty()) throw NativeTrainerError::invalidConfiguration("adapter path is empty");
  // Said in one line here rather than by the first file call, whose own text
  // would repeat the whole path.
  for (const auto& [key, path] : {std::pair{"model", &model}, {"data", &data}, {"adapter_path", &adapterPath}})
    if (auto problem = base::pathLengthProblem(*path))
      throw NativeTrainerError::invalidConfiguration(std::string("\"") + key + "\" " + *problem);
  // `!(x > 0)` so that a not-a-number rate or scale fails too.
  if (numLayers < 1 || batchSize != 1 || iterations < 1 || !(learningRate > 0) || maxSequenceLength < 4 ||
      stepsPerReport < 1 || saveEvery < 1 || rank < 1 || !(scale > 0))
    throw NativeTrainerError::invalidConfiguration(
        "training values must be positive; the native trainer currently uses batch_size=1 and needs "
        "num_layers, iterations, learning_rate, steps_per_report, save_every, rank and scale above 0 "
        "and max_sequence_length of at least 4");
  // Upper bounds: a rate of 1e30 would "train" to weights near 1e30, and a
  // scale the adapter's readers refuse would end in an adapter nothing loads.
  if (!(learningRate <= kMaxLearningRate))
    throw NativeTrainerError::invalidConfiguration("learning_rate is " + json::shortestFloat(learningRate).dump() +
                                                   "; the native trainer takes a rate above 0 and at most " +
                                                   json::shortestFloat(kMaxLearningRate).dump());
  // The limit is printed through int64_t to give a whole number, since std::to_string on a float
  // would add six decimals.
  if (!(scale <= kMaxLoraScale))
    throw NativeTrainerError::invalidConfiguration(
        "scale is " + json::shortestFloat(scale).dump() + "; a LoRA scale must be above 0 and at most " +
        std::to_string(int64_t(kMaxLoraScale)) + ", the bound every reader of adapters holds it to");
  // An absent list and an empty one both pass. With iterations = 100, steps 1 and 100 are accepted
  // while 0 and 101 throw, because the loop would never reach them. Order and duplicates are not
  // checked.
  if (keepCheckpoints) {
    for (int64_t step : *keepCheckpoints)
      if (step < 1 || step > iterations)
        throw NativeTrainerError::invalidConfiguration("keep_checkpoints step " + std::to_string(step) +
                                                       " is outside 1..." + std::to_string(iterations));
  }
}

// Fields are read one after another and the first bad one throws, so no partly filled
// configuration is returned. Only keep_checkpoints may be absent or null.
NativeTrainingConfiguration NativeTrainingConfiguration::fromJson(std::string_view text) {
  auto object = json::parseObject(text);
  NativeTrainingConfiguration c;
  c.model = json::requireString(object, "model");
  c.data = json::requireString(object, "data");
  c.adapterPath = json::requireString(object, "adapter_path");
  c.numLayers = json::requireInt64(object, "num_layers");
  c.batchSize = json::requireInt64(object, "batch_size");
  c.iterations = json::requireInt64(object, "iterations");
  c.learningRate = json::requireFloat(object, "learning_rate");
  c.maxSequenceLength = json::requireInt64(object, "max_sequence_length");
  c.stepsPerReport = json::requireInt64(object, "steps_per_report");
  c.saveEvery = json::requireInt64(object, "save_every");
  c.seed = json::requireUInt64(object, "seed");
  c.rank = json::requireInt64(object, "rank");
  c.scale = json::requireFloat(object, "scale");
  c.keepCheckpoints = json::optionalInt64Array(object, "keep_checkpoints");
  return c;
}

std::string NativeTrainingConfiguration::toJson() const {
  nlohmann::json object = {
      {"model", model},
      {"data", data},
      {"adapter_path", adapterPath},
      {"num_layers", numLayers},
      {"batch_size", batchSize},
      {"iterations", iterations},
      {"learning_rate", json::shortestFloat(learningRate)},
      {"max_sequence_length", maxSequenceLength},
      {"steps_per_report", stepsPerReport},
      {"save_every", saveEvery},
      {"seed", seed},
      {"rank", rank},
      {"scale", json::shortestFloat(scale)},
  };
  // Left out when unset, which fromJson reads back as unset; an empty list is still written as [].
  if (keepCheckpoints) object["keep_checkpoints"] = *keepCheckpoints;
  return object.dump();
}

}  // namespace training
