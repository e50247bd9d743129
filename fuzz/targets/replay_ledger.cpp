// The replay ledger file: whatever it holds, a claim either fails closed or
// records the identifier so that the same identifier is refused afterwards.
#include <chrono>

#include "authz/ledger.h"
#include "common.h"
#include "config/slots.h"

namespace {
tb::fuzz::ScratchDir gDir;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string ledger = gDir / "state/recovery-capability-replay.json";
  tb::slots().recoveryReplayPathFn = [ledger] { return ledger; };
  tb::fuzz::writeFile(ledger, tb::fuzz::asText(data, size));
  tb::authz::resetLedgerForTest();

  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const bool first = tb::authz::claimRecoveryCapability("cap-1", 1'700'000'600, now);
  if (first) {
    FUZZ_CHECK(!tb::authz::claimRecoveryCapability("cap-1", 1'700'000'600, now));
    // A restart (empty in-memory table) still refuses it: the file kept the claim.
    tb::authz::resetLedgerForTest();
    FUZZ_CHECK(!tb::authz::claimRecoveryCapability("cap-1", 1'700'000'600, now));
  }
  return 0;
}
