// Seeded mutations of a JSON Lines dataset: the reader never throws, every
// row it finds is usable or carries a problem, and lines keep their numbers.
// The seed is fixed so a failure repeats.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "coretool/ChatRows.h"
#include "coretool/Contract.h"

TEST(HostileRows, MutatedDatasetsMarkBadRowsAndNeverThrow) {
  const std::string good =
      R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"Café 3,20 €"},)"
      R"({"role":"assistant","content":"{\"total\":3.2}"}]})";
  std::string seed;
  for (int i = 0; i < 6; ++i) seed += good + "\n";
  static const std::string kBytes = "{}[]\":,\\-+.eE019 \n\r\xc2\x85\xe2\x80\xa8nultrfase";
  std::mt19937 rng(1216);
  int usable = 0, marked = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string text = seed;
    for (int e = 0, edits = 1 + int(rng() % 6); e < edits; ++e) {
      size_t at = rng() % (text.size() + 1);
      switch (rng() % 4) {
        case 0: text.insert(text.begin() + long(at), kBytes[rng() % kBytes.size()]); break;
        case 1: if (at < text.size()) text.erase(at, 1 + rng() % 8); break;
        case 2: if (at < text.size()) text[at] = char(rng() & 0xFF); break;
        default: text.insert(at, at % 2 ? "-1e309" : "1e400"); break;
      }
    }
    std::vector<coretool::ChatRow> rows;
    try {
      rows = coretool::readChatRows(text);
    } catch (const std::exception& e) {
      FAIL() << "round " << round << ": " << e.what() << "\nfor:\n" << text;
    }
    int previous = 0;
    for (const auto& row : rows) {
      ASSERT_GT(row.line, previous);
      previous = row.line;
      if (row.usable()) {
        ++usable;
      } else {
        ++marked;
        EXPECT_FALSE(row.problemDetail.empty()) << row.problem;
      }
    }
  }
  EXPECT_GT(usable, 1000);
  EXPECT_GT(marked, 1000);
}

// Seeded mutations of a contract that lengthen its texts (names, types,
// values, descriptions) up to megabytes, and answers whose values are as
// long: the contract is refused naming the file, or it loads and every
// problem line it gives stays short, whatever the lengths.
TEST(HostileRows, LongTextsInContractsAndAnswersKeepProblemLinesShort) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("corvane-hostile-contract-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "answer.schema.toml";
  std::mt19937 rng(4203);
  auto longText = [&](char c) { return std::string(size_t(1) << (rng() % 23), c); };  // up to 4 MB
  int loaded = 0, refused = 0;
  for (int round = 0; round < 60; ++round) {
    std::string name = "Receipt", field = "category", type = "enum", value = "food", description = "d";
    switch (rng() % 5) {
      case 0: name = longText('R'); break;
      case 1: field = longText('f'); break;
      case 2: type = longText('t'); break;
      case 3: value = longText('v'); break;
      default: description = longText('d'); break;
    }
    {
      std::ofstream out(file, std::ios::trunc);
      out << "[extraction]\nname = \"" << name << "\"\ndescription = \"" << description << "\"\n\n[[field]]\nname = \""
          << field << "\"\ntype = \"" << type << "\"\nvalues = [\"" << value << "\", \"fuel\"]\n";
    }
    try {
      auto contract = coretool::Contract::load(file);
      ++loaded;
      const std::string answer = "{\"" + field + "\": \"" + longText('a') + "\", \"" + longText('k') + "\": 1}";
      for (const auto& problem : contract.check(answer)) EXPECT_LT(problem.size(), 2000u) << problem.substr(0, 300);
    } catch (const std::exception& e) {
      ++refused;
      const std::string what = e.what();
      ASSERT_EQ(what.find(file.string()), what.rfind("could not read ", 0) == 0 ? 15u : 0u) << what.substr(0, 300);
      EXPECT_LT(what.size(), 1000u) << what.substr(0, 300);
    }
  }
  EXPECT_GT(loaded, 5);
  EXPECT_GT(refused, 5);
  fs::remove_all(dir);
}
