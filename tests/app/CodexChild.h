#pragma once
// The Codex link is the process's own and outlives a window; in the program it
// ends with the process, in a test the next case needs a fresh child reading
// its own script and writing its own record.
#include <signal.h>

#include "AppTestSupport.h"
#include "assistant/CodexAppServer.h"

namespace apptest {

// Ends the shared link's child and waits until the link has seen it go;
// false if it never does (the next case would then talk to this one's child).
inline bool stopCodexChild() {
  auto& link = assistant::CodexAppServer::shared();
  if (qint64 pid = link.childProcessId()) {
    ::kill(pid_t(pid), SIGKILL);
    return waitUntil([&] { return !link.hasChild(); }, 10000);
  }
  return true;
}

}  // namespace apptest
