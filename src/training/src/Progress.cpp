#include "Progress.h"

#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace training::progress {

namespace {

// The line and its end in one write: a reader of both pipes takes a line
// when its end arrives, so a line whose end came in a later write could be
// read after a line of the other stream written after it (a row's "left out"
// note after the "loaded" line that follows it).
void writeLine(std::string_view line, std::FILE* to) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  std::fwrite(whole.data(), 1, whole.size(), to);
  std::fflush(to);
}

}  // namespace

void emit(std::string_view line) { writeLine(line, stdout); }

void note(std::string_view line) { writeLine(line, stderr); }

std::string fixed(double value, int decimals) {
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "inf";
  return std::string(buffer, end);
}

std::string padded(int64_t value, int width) {
  std::string text = std::to_string(value);
  if (static_cast<int>(text.size()) < width) text.insert(0, width - text.size(), ' ');
  return text;
}

std::string reportLine(int64_t stepIndex, double loss, double smoothed, int64_t tokens, double stepsPerSecond,
                       double residentMB) {
  return "step " + padded(stepIndex, 4) + " loss " + fixed(loss, 6) + " ema " + fixed(smoothed, 6) + " seq " +
         std::to_string(tokens) + " " + fixed(stepsPerSecond, 3) + " it/s RSS " + fixed(residentMB, 0) + "MB";
}

std::string doneLine(int64_t steps, double seconds) {
  if (seconds <= 0.001) seconds = 0.001;
  return "=== training done: " + std::to_string(steps) + " steps in " + fixed(seconds, 2) + "s (" +
         fixed(static_cast<double>(steps) / seconds, 3) + " it/s) ===";
}

double residentMemoryMB() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  // Linux reports ru_maxrss in KiB.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string displayPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) p = path;
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace training::progress
