// The installer cache's hourly attempt counter file.
#include "common.h"
#include "distribution/installer_cache.h"

namespace {
tb::fuzz::ScratchDir gDir;
constexpr int64_t kNow = 1'700'000'000;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tb::fuzz::writeFile(tb::dist::peerCacheCounterPath(), tb::fuzz::asText(data, size));

  (void)tb::dist::loadPeerCacheCounter();
  // An unreadable counter file may give no count, which ends the input; otherwise the count is
  // never negative.
  auto before = tb::dist::peerCacheAttemptsLastHour(kNow);
  if (!before) return 0;
  FUZZ_CHECK(*before >= 0);
  // At the fixed time kNow, a recorded attempt must raise the hourly count by exactly one.
  if (tb::dist::recordPeerCacheAttempt(kNow)) {
    auto after = tb::dist::peerCacheAttemptsLastHour(kNow);
    FUZZ_CHECK(after && *after == *before + 1);
  }
  return 0;
}
