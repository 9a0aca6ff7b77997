// The memory watchdog: while a training run is in flight, read the memory
// headroom on a timer and stop the run when it stays critically low.
#include "EngineText.h"
#include "engine/AppLog.h"
#include "engine/Engine.h"

namespace engine {

void Engine::startWatchdog() {
  stopWatchdog();
  run_.memoryStrikes = 0;
  setStoppedForMemory(false);
  watchdogSerial_ = run_.serial;
  watchdog_.setSingleShot(false);
  watchdog_.start(static_cast<int>(options_.watchdogFirstCheck.count()));
}

void Engine::stopWatchdog() { watchdog_.stop(); }

bool Engine::memoryUnderPressure(const MemoryReading& r) {
  // A failed level reading never counts; without a swap reading only a very low level does.
  return r.level && (*r.level < 9 || (*r.level <= 20 && r.swapFreeMB && *r.swapFreeMB <= 64.0));
}

void Engine::checkMemory(uint64_t serial) {
  // A tick that belongs to a run that has ended must not stop the next one
  // or overwrite how this one ended.
  if (serial != run_.serial || !training_ || !watchdog_.isActive()) return;
  MemoryReading reading = options_.readMemory();
  setMemoryLevel(reading.level);
  setSwapFreeMB(reading.swapFreeMB);
  if (!memoryUnderPressure(reading)) {
    run_.memoryStrikes = 0;
    return;
  }
  if (++run_.memoryStrikes < 6) return;

  stopWatchdog();
  const int level = *reading.level;
  AppLog::write("watchdog", "STOPPING RUN \u2014 level=" + std::to_string(level) + " swapFree=" +
                                (reading.swapFreeMB ? text::fixed(*reading.swapFreeMB, 0) + "MB" : std::string("?")) +
                                " after " + std::to_string(run_.memoryStrikes) + " strikes");
  setStoppedForMemory(true);
  cancelTraining();
  setTrainStatus("Stopped to protect this computer \u2014 memory ran out (headroom " + std::to_string(level) +
                 "). Your last checkpoint is kept. Close some apps, or try fewer rounds or a shorter sequence length.");
  setPhase("error");
}

}  // namespace engine
