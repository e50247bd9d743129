/*
 * Admits self-rescue runs under one mutex, using a process-wide in-progress flag and a rolling
 * 24-hour budget kept as a JSON list of attempt timestamps. beginSelfRescue checks the flag, then
 * the count, and records the attempt before it sets the flag, so a refusal or a failed write
 * leaves the flag clear. finishSelfRescue clears the flag. Counting and recording go through slots
 * when those are set, and the window is measured with rescueCounterClock.
 */
#include "rescue/admission.h"

#include <mutex>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "config/config.h"
#include "config/slots.h"

namespace tb::rescue {
namespace {

// Held across the flag check, the count and the write, so two concurrent callers cannot both pass
// the budget check.
std::mutex g_admissionMu;
bool g_inProgress = false;  // guarded by g_admissionMu

// 86400 seconds is 24 hours.
constexpr int64_t kWindowSeconds = 86400;
constexpr int kMaxAttempts = 3;

}  // namespace

std::function<int64_t()>& rescueCounterClock() {
  static std::function<int64_t()> clock = [] { return unixNow(); };
  return clock;
}

AdmissionResult beginSelfRescue() {
  std::lock_guard lock(g_admissionMu);
  // This is checked before the counter, so a running rescue gets a short retry and the file is
  // left untouched.
  if (g_inProgress) return {false, true, "rescue already in progress", 60};

  // A slot function is used when one is set; otherwise the local implementation runs.
  auto count = slots().rescueAttemptsLast24hFn ? slots().rescueAttemptsLast24hFn() : rescueAttemptsLast24h();
  if (!count) return {false, false, "rescue attempt counter is unavailable: " + count.error().message, 3600};
  // Three attempts in the window refuse the fourth.
  if (*count >= kMaxAttempts) return {false, false, "24h rate limit reached", 3600};

  auto rec = slots().recordRescueAttemptFn ? slots().recordRescueAttemptFn() : recordRescueAttempt();
  if (!rec) return {false, false, "could not persist rescue attempt: " + rec.error().message, 3600};

  // The flag is set only after the attempt was persisted.
  g_inProgress = true;
  return {true, false, "", 0};
}

void finishSelfRescue() {
  std::lock_guard lock(g_admissionMu);
  g_inProgress = false;
}

std::string rescueCounterPath() {
  return path::join({path::dir(config::configPath()), "tb-recover-rescue-attempts.json"});
}

rescueCounter loadRescueCounter() {
  auto data = fs::readFile(rescueCounterPath());
  // A missing or unreadable file gives an empty counter, which counts as zero.
  if (!data) return {};
  rescueCounter rc;
  if (!json::decode(*data, {json::field("attempts", &rc.Attempts)})) return {};
  return rc;
}

Result<int> rescueAttemptsLast24h() {
  rescueCounter rc = loadRescueCounter();
  // The cutoff is inclusive, so an entry exactly 86400 s old still counts, and future timestamps
  // always count.
  const int64_t cutoff = rescueCounterClock()() - kWindowSeconds;
  int n = 0;
  for (int64_t t : rc.Attempts)
    if (t >= cutoff) ++n;
  return n;
}

Status recordRescueAttempt() {
  rescueCounter rc = loadRescueCounter();
  const int64_t cutoff = rescueCounterClock()() - kWindowSeconds;
  rescueCounter kept;
  for (int64_t t : rc.Attempts)
    if (t >= cutoff) kept.Attempts.push_back(t);
  // Example: entries [T, T+1, T+2] at now = T+86401 give cutoff T+1, so T is dropped and the file
  // becomes [T+1, T+2, T+86401].
  kept.Attempts.push_back(rescueCounterClock()());

  json::Writer w;
  w.beginObject().key("attempts").intList(kept.Attempts).endObject();
  // The whole pruned list replaces the file, so malformed content is overwritten.
  return fs::writeFileAtomic(rescueCounterPath(), w.str(), 0644);
}

void installDefaultSlots() {
  slots().rescueAttemptsLast24hFn = rescueAttemptsLast24h;
  slots().recordRescueAttemptFn = recordRescueAttempt;
}

}  // namespace tb::rescue
