/*
 * Serves the peer health check on GET only, reporting whether the agent runs, the hostname
 * captured when the handler is built, a timestamp taken per request and the build version under
 * two keys.
 */
#include "agent_control/agent_control.h"
#include "base/clock.h"
#include "base/json.h"
#include "config/version.h"
#include "peer_http/layers.h"
#include "peer_http/routes.h"

namespace tb::peer {

http::Handler handleHealth(const config::Config& cfg) {
  return [hostname = cfg.Hostname](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET") {
      http::error(w, "method not allowed", 405);
      return;
    }
    // Agent status and time are read on each request, not cached.
    bool running = agent::isAgentRunning();
    int64_t ts = unixNow();
    json::Writer j;
    j.beginObject()
        .key("agent_running").value(running)
        .key("hostname").value(hostname)
        .key("ok").value(true)
        .key("recover_version").value(Version)
        .key("ts").value(ts)
        .key("version").value(Version)
        .endObject();
    writeJSON(w, 200, j.str());
  };
}

}  // namespace tb::peer
