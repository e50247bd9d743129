// The self-rescue attempt counter file.
#include <algorithm>

#include "common.h"
#include "rescue/admission.h"

namespace {
tb::fuzz::ScratchDir gDir;
constexpr int64_t kNow = 1'700'000'000;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Pins the counter's clock so each recorded attempt is stamped kNow and the 24-hour window is
  // the same on every call.
  tb::rescue::rescueCounterClock() = [] { return kNow; };
  const std::string path = tb::rescue::rescueCounterPath();
  tb::fuzz::writeFile(path, tb::fuzz::asText(data, size));

  (void)tb::rescue::loadRescueCounter();
  auto before = tb::rescue::rescueAttemptsLast24h();
  FUZZ_CHECK(before && *before >= 0);
  // A recorded attempt raises the count by exactly one and lands in the file: reloading it shows
  // kNow as the last entry.
  if (tb::rescue::recordRescueAttempt()) {
    auto after = tb::rescue::rescueAttemptsLast24h();
    FUZZ_CHECK(after && *after == *before + 1);
    auto rc = tb::rescue::loadRescueCounter();
    FUZZ_CHECK(!rc.Attempts.empty() && rc.Attempts.back() == kNow);
  }
  return 0;
}
