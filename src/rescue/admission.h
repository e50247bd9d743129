// Self-rescue admission: one rescue at a time, at most three admitted in any
// 24 hours, with the attempts persisted beside config.json so the budget
// survives restarts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tb::rescue {

struct AdmissionResult {
  bool admitted = false;
  bool inProgress = false;  // refused because another rescue is running
  std::string reason;       // "" when admitted
  int retryAfter = 0;       // seconds; 0 when admitted
};

// Admits a rescue or says why not. An admitted caller owns the in-progress flag
// and must call finishSelfRescue() exactly once when its rescue is over.
AdmissionResult beginSelfRescue();
void finishSelfRescue();

// Calls finishSelfRescue() when it goes out of scope, however that happens.
class SelfRescueGuard {
 public:
  SelfRescueGuard() = default;
  ~SelfRescueGuard() {
    if (armed_) finishSelfRescue();
  }
  void arm() { armed_ = true; }
  SelfRescueGuard(const SelfRescueGuard&) = delete;
  SelfRescueGuard& operator=(const SelfRescueGuard&) = delete;

 private:
  bool armed_ = false;
};

struct rescueCounter {
  std::vector<int64_t> Attempts;  // "attempts": Unix seconds, in recording order
};

// <install dir>/tb-recover-rescue-attempts.json
std::string rescueCounterPath();
// The counter file's record; missing, unreadable or malformed reads as empty.
rescueCounter loadRescueCounter();
// Attempts at or after now - 86400 (future entries included).
Result<int> rescueAttemptsLast24h();
// Drops entries older than 24 hours, appends now, replaces the file (0644).
Status recordRescueAttempt();

// The wall clock used by the counter, in Unix seconds; tests replace it.
std::function<int64_t()>& rescueCounterClock();

// Stores rescueAttemptsLast24h and recordRescueAttempt in their slots.
void installDefaultSlots();

}  // namespace tb::rescue
