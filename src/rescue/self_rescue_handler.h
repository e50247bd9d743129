// POST /self-rescue: a peer on one of this host's IPv4 subnets, holding a
// capability for "self_rescue", has this host fetch and run its rescue script.
#pragma once

#include "config/config.h"
#include "http/http.h"

namespace tb::rescue {

http::Handler handleSelfRescue(const config::Config& cfg);

}  // namespace tb::rescue
