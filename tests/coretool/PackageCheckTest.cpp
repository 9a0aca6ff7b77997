// corvane-package-check on a damaged adapter: the failure names the file and
// the field in our own words, never the JSON library's.
#include <gtest/gtest.h>

#include "ToolHarness.h"

using namespace harness;

namespace {

Result check(const fs::path& model, const fs::path& adapter) {
  Result r;
  auto child = coretool::runChild({CORVANE_PACKAGE_CHECK, model.string(), adapter.string(), "4", "", "Total?"},
                                  [&](std::string_view line) { r.out += std::string(line) + "\n"; },
                                  [&](std::string_view line) { r.err += std::string(line) + "\n"; });
  r.exited = child.exited;
  r.status = child.status;
  return r;
}

void expectOwnWords(const std::string& text) {
  for (const char* prefix : {"json.exception", "std::", "filesystem error", "c10::", "parse error"})
    EXPECT_EQ(text.find(prefix), std::string::npos) << text;
}

}  // namespace

TEST(PackageCheck, AWrongAdapterConfigurationNamesItsFileAndField) {
  fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  TempDir tmp;
  fs::path adapter = tmp.path / "adapter";
  fs::path config = adapter / "adapter_config.json";
  // Each case starts the program, whose tensor library takes a while to load.
  struct Case {
    const char* text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"lora_parameters":{"rank":[1]},"num_layers":5})", "\"lora_parameters.rank\" must be a whole number of at least 1"},
      {R"({"lora_parameters":{"rank":2},"num_layers":"5"})", "\"num_layers\" must be a whole number of at least 1"},
      {R"({"lora_parameters":{"ra)", "not valid JSON: the file is damaged or cut short"},
  };
  for (const auto& c : cases) {
    writeText(config, c.text);
    auto r = check(model, adapter);
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_EQ(r.err, "error: " + config.string() + ": " + c.message + "\n") << c.text;
    expectOwnWords(r.err);
  }
}

TEST(PackageCheck, ATruncatedAdapterFileIsDescribedNotParsedAloud) {
  fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  TempDir tmp;
  fs::path adapter = tmp.path / "adapter";
  writeText(adapter / "adapter_config.json", R"({"lora_parameters":{"rank":2,"scale":2.0},"num_layers":1})");
  // A header length of 30 over a JSON text cut off after eight bytes.
  std::string header = R"({"a":{"d)";
  header.resize(30, '\0');
  std::string bytes(8, '\0');
  bytes[0] = char(header.size());
  writeText(adapter / "adapters.safetensors", bytes + header);
  auto r = check(model, adapter);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find((adapter / "adapters.safetensors").string() + ": the header is not valid JSON"),
            std::string::npos)
      << r.err;
  expectOwnWords(r.err);
}
