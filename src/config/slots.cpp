/*
 * Builds the single program-wide Slots on first use, with both path slots defaulted under the
 * install directory and the others empty.
 */
#include "config/slots.h"

#include "base/path.h"
#include "config/config.h"

namespace tb {

Slots& slots() {
  static Slots s = [] {
    Slots d;
    // The install dir is computed on each call, not captured once.
    d.recoveryReplayPathFn = [] { return path::join({config::installDirFromConfig(), "recovery-capability-replay.json"}); };
    d.siteRelayDirFn = [] { return path::join({config::installDirFromConfig(), "site-relay"}); };
    return d;
  }();
  return s;
}

}  // namespace tb
