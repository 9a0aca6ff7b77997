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
  run_.memoryStopLevel = level;
  cancelTraining();
  // Whether a checkpoint is kept is known once the run has ended.
  setTrainStatus("Stopping to protect this computer \u2014 memory ran out (headroom " + std::to_string(level) +
                 ")\u2026");
  setPhase("error");
}

// How a stopped run ended; a stop of the watchdog's keeps saying memory ran short.
std::string Engine::stoppedText(bool checkpointKept) const {
  const std::string round = currentStep_ ? " at round " + std::to_string(*currentStep_) : std::string();
  if (run_.memoryStopLevel) {
    const std::string stopped =
        "Stopped to protect this computer \u2014 memory ran out (headroom " + std::to_string(*run_.memoryStopLevel) + ")";
    const char* advice = "Close some apps, or try fewer rounds or a shorter sequence length.";
    if (!checkpointKept) return stopped + " before the first checkpoint was ready. " + advice;
    return stopped + round + ". The latest checkpoint is ready. " + advice;
  }
  if (!checkpointKept) return "Stopped before the first checkpoint was ready.";
  return "Stopped" + round + " \u2014 the latest checkpoint is ready.";
}

}  // namespace engine
