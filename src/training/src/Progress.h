#pragma once
// The trainer's output lines and the numbers in them. Numbers are formatted
// with std::to_chars, so the lines read the same under every locale.
#include <cstdint>
#include <string>
#include <string_view>

namespace training::progress {

// One line on standard output, flushed at once so a reader of the pipe sees it.
void emit(std::string_view line);
// One line on standard error. Each line of either stream reaches its pipe
// whole, with its end, in one write, so the lines of the two streams reach
// a reader in the order they were written.
void note(std::string_view line);

std::string fixed(double value, int decimals);  // printf's %.<decimals>f
std::string padded(int64_t value, int width);   // printf's %<width>d

// "step %4d loss %.6f ema %.6f seq %d %.3f it/s RSS %.0fMB"
std::string reportLine(int64_t stepIndex, double loss, double smoothed, int64_t tokens, double stepsPerSecond,
                       double residentMB);
// "=== training done: %d steps in %.2fs (%.3f it/s) ==="
std::string doneLine(int64_t steps, double seconds);

// Peak resident set size of the process in MiB; 0 when the system does not say.
double residentMemoryMB();

// A path as the user should read it: absolute, without a trailing separator.
std::string displayPath(const std::string& path);

}  // namespace training::progress
