#pragma once
// The Codex link is the process's own and outlives a window; in the program it
// ends with the process, in a test the next case needs a fresh child reading
// its own script.
#include <signal.h>

#include "AppTestSupport.h"
#include "assistant/CodexAppServer.h"

namespace apptest {

inline void stopCodexChild() {
  auto& link = assistant::CodexAppServer::shared();
  if (qint64 pid = link.childProcessId()) {
    ::kill(pid_t(pid), SIGTERM);
    waitUntil([&] { return !link.hasChild(); }, 5000);
  }
}

}  // namespace apptest
