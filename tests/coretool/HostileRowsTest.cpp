// Seeded mutations of a JSON Lines dataset: the reader never throws, every
// row it finds is usable or carries a problem, and lines keep their numbers.
// The seed is fixed so a failure repeats.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "coretool/ChatRows.h"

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
