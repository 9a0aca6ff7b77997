/*
 * Holds the process-wide set of host hooks, with fallbacks where one is unset.
 */
#include "assistant/Host.h"

#include <system_error>

namespace assistant {

Host& host() {
  static Host installed;
  return installed;
}

void appLog(std::string_view tag, std::string_view message) {
  if (const auto& log = host().log) log(tag, message);
}

std::filesystem::path applicationResources() {
  if (host().resources) return *host().resources;
  std::error_code ec;
  // Resolves the link to the program, so /opt/x/bin/app leads to /opt/x/share/corvane.
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().parent_path() / "share" / "corvane";
}

}  // namespace assistant
