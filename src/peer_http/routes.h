// The peer HTTP surface on port 47778: its route table and two of its endpoints.
#pragma once

#include <memory>

#include "config/config.h"
#include "http/http.h"

namespace tb::peer {

// Builds the router with every route and its layers; logs the "[sc3]" line.
std::shared_ptr<const http::Router> SetupHardenedRoutes(const config::Config& cfg);

http::Handler handleHealth(const config::Config& cfg);
http::Handler handleRecover(const config::Config& cfg);

}  // namespace tb::peer
