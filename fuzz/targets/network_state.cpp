// The network self-heal's state file: whatever it holds, loading never fails the
// process, and what is written back reads back the same.
#include "common.h"
#include "netheal/network_recovery.h"

namespace {
tb::fuzz::ScratchDir gDir;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = gDir / "network-recovery-state.json";
  tb::fuzz::writeFile(path, tb::fuzz::asText(data, size));

  tb::netheal::networkRecoveryController c;
  c.path = path;
  c.load();
  const std::string once = tb::netheal::stateJSON(c.state);
  if (c.state.Pending) (void)tb::netheal::evidenceJSON(*c.state.Pending);

  tb::fuzz::writeFile(path, once);
  tb::netheal::networkRecoveryController again;
  again.path = path;
  again.load();
  FUZZ_CHECK(tb::netheal::stateJSON(again.state) == once);
  return 0;
}
