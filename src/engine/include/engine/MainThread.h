#pragma once
// The hop to the Qt GUI thread, which owns every object a view reads.
#include <functional>

namespace engine {

// Queues `fn` to run on the GUI thread's event loop, after what that thread is
// doing now, even when called on the GUI thread itself; returns at once.
// Without a QCoreApplication there is no GUI thread (command-line tools), and
// `fn` runs on the calling thread before this returns.
void onMainThread(std::function<void()> fn);

}  // namespace engine
