#pragma once
// Shared by the assistant model tests: what an assistant log holds, one
// object a line, once its pending writes are on disk.
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/AssistantLog.h"

namespace testsupport {

inline std::vector<nlohmann::json> logLines(const assistant::AssistantLog& log) {
  log.waitForPendingWrites();
  std::vector<nlohmann::json> out;
  std::ifstream in(log.url());
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace testsupport
