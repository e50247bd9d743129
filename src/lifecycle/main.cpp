// tb-recover: the recovery companion of the endpoint-management agent.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "agent_control/agent_control.h"
#include "authz/ledger.h"
#include "base/log.h"
#include "config/version.h"
#include "lifecycle/supervisor.h"
#include "peer_http/layers.h"
#include "rescue/admission.h"

namespace {

// Program initialisation: shared tables exist as statics; what remains is the
// sweeper and the replaceable operations' defaults.
void initialise() {
  // A peer that hangs up must never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  tb::peer::startRateLimiterSweeper();
  tb::authz::installDefaultSlots();
  tb::agent::installDefaultSlots();
  tb::rescue::installDefaultSlots();
}

}  // namespace

int main(int argc, char** argv) {
  initialise();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Version: %s\n", tb::Version);
    return 0;
  }
  TB_LOG("tb-recover {} starting on port {} ({}/{})", tb::Version, tb::kListenPort, tb::kTargetOS, tb::kTargetArch);
  tb::lifecycle::CancelContext ctx;  // never cancelled
  auto st = tb::lifecycle::runRecoverServer(ctx);
  if (!st) {
    TB_LOG("tb-recover: {}", st.error().what());
    return 1;
  }
  return 0;
}
