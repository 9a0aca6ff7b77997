// Speed of the example generator's repeat check.
//
//   duplicate_check_bench
//
// Checks n generated inputs, each against all before it, two ways: comparing
// with every earlier text in turn (GeneratedRowCheck::duplicateReason over the
// list, which looks at each earlier text once per check), and through the
// DuplicateIndex the generator keeps. The first grows with n², the second
// with n; the ratio is the figure. Inputs are receipt-like lines of a shared
// vocabulary, so the index meets common words as a real reply has them.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "assistant/GeneratedRowCheck.h"

using Clock = std::chrono::steady_clock;
namespace Check = assistant::GeneratedRowCheck;

namespace {

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::vector<std::string> inputs(size_t n) {
  const char* words[] = {"total", "receipt", "shop", "card", "cash", "eur", "visa", "milk", "bread", "fuel",
                         "pump", "tax", "tip", "market", "corner", "bakery", "street", "change", "paid", "due"};
  std::mt19937 random(7);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string line = "Receipt " + std::to_string(i);
    for (int w = 0; w < 12; ++w) line += std::string(" ") + words[random() % 20];
    line += " " + std::to_string(random() % 10000) + ".50";
    out.push_back(line);
  }
  return out;
}

}  // namespace

int main() {
  std::printf("%8s %14s %14s %8s\n", "inputs", "in turn (s)", "index (s)", "ratio");
  for (size_t n : {250, 1000, 4000}) {
    const std::vector<std::string> texts = inputs(n);
    size_t found = 0;
    auto start = Clock::now();
    std::vector<std::string> previous;
    for (const std::string& text : texts) {
      found += Check::duplicateReason(text, previous).has_value();
      previous.push_back(text);
    }
    const double inTurn = seconds(start);
    start = Clock::now();
    Check::DuplicateIndex index;
    size_t foundIndexed = 0;
    for (const std::string& text : texts) {
      foundIndexed += index.duplicateReason(text).has_value();
      index.add(text);
    }
    const double indexed = seconds(start);
    std::printf("%8zu %14.3f %14.4f %8.0f%s\n", n, inTurn, indexed, inTurn / indexed,
                found == foundIndexed ? "" : "  (the two disagree)");
  }
  return 0;
}
