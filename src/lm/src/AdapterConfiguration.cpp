/*
 * Turns the JSON text of an adapter configuration into a LoraConfiguration checked against one
 * model. Reading from disk goes through the same decoder, and both entry points report the
 * problems they find as AdapterConfigurationError. The decoder parses, checks one key after
 * another, with projection names held against the model on the way, and leaves the layer count and
 * problemWith() to the end. The first problem ends the work with an exception, so a caller gets no
 * partly filled result.
 */
#include "lm/AdapterConfiguration.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/JsonProblem.h"

namespace lm {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Whole numbers in plain digits ("1000000", not "1e+06"), others in their
// shortest form; never in the user's locale.
std::string numberText(double value) {
  char buffer[64];
  // Below 1e15 a double holds whole numbers exactly, so fixed notation prints 20.0 as "20"; 0.5
  // and 1e15 itself go to the shortest form, which gives "0.5" and "1e+15".
  const bool whole = std::isfinite(value) && std::abs(value) < 1e15 && value == std::floor(value);
  auto [end, ec] = whole ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                         : std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

}  // namespace

LoraConfiguration decodeAdapterConfiguration(std::string_view text, const fs::path& file, const ModelConfig& model) {
  // Builds the error without throwing it: callers write throw fail(...), which lets the compiler
  // see that control ends there.
  auto fail = [&](const std::string& what) { return AdapterConfigurationError(file.string() + ": " + what); };
  json config;
  try {
    config = base::parseJsonDocument(text);
  } catch (const json::exception& e) {
    throw fail(base::notValidJson(e, text));
  }
  if (!config.is_object()) throw fail("not a JSON object, so not an adapter configuration");

  // `key` is what gets looked up in `object`, `name` is the dotted path shown in messages. A float
  // such as 8.0 fails is_number_integer, so a rank must be written 8.
  auto wholeNumber = [&](const json& object, const char* key, const std::string& name) -> int64_t {
    auto it = object.find(key);
    if (it == object.end()) throw fail("\"" + name + "\" is missing");
    if (!it->is_number_integer() || it->get<int64_t>() < 1)
      throw fail("\"" + name + "\" must be a whole number of at least 1");
    return it->get<int64_t>();
  };
  // The kinds of every key first, then what they mean for this model.
  LoraConfiguration lora;
  lora.numLayers = wholeNumber(config, "num_layers", "num_layers");
  auto parameters = config.find("lora_parameters");
  if (parameters == config.end() || !parameters->is_object()) throw fail("\"lora_parameters\" must be an object");
  lora.rank = wholeNumber(*parameters, "rank", "lora_parameters.rank");
  auto scale = parameters->find("scale");
  if (scale == parameters->end()) throw fail("\"lora_parameters.scale\" is missing");
  // The negated comparisons make a NaN fail too. Zero is refused, kMaxLoraScale itself accepted.
  if (!scale->is_number() || !(scale->get<double>() > 0) || !(scale->get<double>() <= kMaxLoraScale))
    throw fail("\"lora_parameters.scale\" must be a number above 0 and at most " + numberText(kMaxLoraScale) +
               (scale->is_number() ? ", not " + numberText(scale->get<double>()) : std::string()));
  lora.scale = scale->get<float>();
  // Without "keys" the list that LoraConfiguration starts with stays in force; when present, it
  // replaces that list instead of adding to it.
  if (auto keys = parameters->find("keys"); keys != parameters->end()) {
    if (!keys->is_array() || keys->empty()) throw fail("\"lora_parameters.keys\" must be a list of one or more texts");
    lora.keys.clear();
    for (const auto& key : *keys) {
      if (!key.is_string()) throw fail("\"lora_parameters.keys\" must be a list of one or more texts");
      const std::string name = key.get<std::string>();
      if (!model.projectionShape(name))
        throw fail("\"lora_parameters.keys\" entry '" + name +
                   "' names no projection of a decoder layer (self_attn.q_proj, self_attn.k_proj, self_attn.v_proj, "
                   "self_attn.o_proj, mlp.gate_proj, mlp.up_proj or mlp.down_proj)");
      if (std::find(lora.keys.begin(), lora.keys.end(), name) != lora.keys.end())
        throw fail("\"lora_parameters.keys\" names '" + name + "' twice");
      lora.keys.push_back(name);
    }
  }
  auto type = config.find("fine_tune_type");
  if (type == config.end()) throw fail("\"fine_tune_type\" is missing");
  if (!type->is_string()) throw fail("\"fine_tune_type\" must be a text");
  // Thrown directly because this error takes a second argument of true, which fail does not pass.
  if (type->get<std::string>() != "lora")
    throw AdapterConfigurationError("adapter type '" + type->get<std::string>() + "' is not supported; expected lora",
                                    true);

  if (lora.numLayers > model.numHiddenLayers)
    throw fail("\"num_layers\" is " + std::to_string(lora.numLayers) + ", more than the " +
               std::to_string(model.numHiddenLayers) + " layers of the model");
  if (auto problem = lora.problemWith(model)) throw fail(*problem);
  return lora;
}

LoraConfiguration readAdapterConfiguration(const fs::path& file, const ModelConfig& model) {
  std::string text;
  try {
    text = base::readFile(file);
  } catch (const base::FileError& e) {
    // Callers then have one exception type to catch for an unreadable and for a malformed file.
    throw AdapterConfigurationError(e.what());
  }
  return decodeAdapterConfiguration(text, file, model);
}

}  // namespace lm
