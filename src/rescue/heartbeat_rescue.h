// Carrying out a self-rescue commanded through a heartbeat reply, and posting
// its result back to the controller.
#pragma once

#include <cstdint>
#include <string>

#include "config/config.h"

namespace tb::rescue {

void runHeartbeatSelfRescue(const config::Config& cfg, const std::string& action, int64_t commandID,
                            const std::string& osFamily, const std::string& targetVersion,
                            const std::string& serverURL);

}  // namespace tb::rescue
