/*
 * Handles a peer's POST asking to restart the agent service. It reads a small JSON request,
 * rejects stale timestamps and requires the caller to be on the same subnet or to present a relay
 * scope claim. It then validates the recovery capability and maps the restart outcome to a 500,
 * 200 or 409 JSON reply.
 */
#include "authz/capability.h"
#include "authz/locality.h"
#include "authz/request.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "config/slots.h"
#include "peer_http/layers.h"
#include "peer_http/routes.h"

namespace tb::peer {

http::Handler handleRecover(const config::Config& cfgIn) {
  // The config is copied into the handler, so it outlives cfgIn.
  return [cfg = cfgIn](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "POST") {
      http::error(w, "method not allowed", 405);
      return;
    }
    // The body read is capped at 4096 bytes.
    auto body = r.readUpTo(4096);
    if (!body) {
      http::error(w, "read error", 400);
      return;
    }
    auto req = authz::decodeRecoverRequest(*body);
    if (!req) {
      http::error(w, "invalid json", 400);
      return;
    }
    // A hostile timestamp must not overflow the difference.
    int64_t age = 0;
    // Requests up to 120 s old are accepted; a future timestamp gives a negative age and is
    // refused, unlike the two-way window of the HMAC layer.
    if (__builtin_sub_overflow(unixNow(), req->Timestamp, &age) || age < 0 || age > 120) {
      http::error(w, "request expired", 401);
      return;
    }
    std::string ip = remoteIP(r);
    // The hostname is escaped once for all the log lines below.
    std::string target = log::escape(req->TargetHostname);
    if (!authz::sameSubnet(ip)) {
      if (authz::validateScopeClaim(r.header, cfg, "__recover__")) {
        TB_LOG("[recover] relay scope claim accepted from {} for host {}", log::escape(ip), target);
      } else {
        TB_LOG("[recover] rejected non-subnet peer {} for host {} (no relay scope claim)", log::escape(ip), target);
        http::error(w, "peer not on same subnet", 403);
        return;
      }
    }
    auto valid = authz::validateRecoveryCapabilityRequest(&cfg, ip, "recover", std::chrono::system_clock::now(), *req);
    if (!valid) {
      TB_LOG("[recover] capability rejected from {} (target={}): {}", log::escape(r.remoteAddr), target,
             valid.error().what());
      http::error(w, "unauthorized recovery capability", 401);
      return;
    }
    TB_LOG("[recover] restart requested by {} for host {}", log::escape(r.remoteAddr), target);
    // The restart function is taken from slots and called only after every check has passed.
    RestartOutcome out = slots().restartAgentServiceFn();
    json::Writer j;
    if (out.error) {
      TB_LOG("[recover] restart failed: {}", out.error->what());
      j.beginObject().key("error").value(out.error->what()).key("ok").value(false).endObject();
      writeJSON(w, 500, j.str());
    } else if (out.restarted) {
      j.beginObject().key("message").value(out.message).key("ok").value(true).key("restart_initiated").value(true).endObject();
      writeJSON(w, 200, j.str());
    } else {
      TB_LOG("[recover] guarded restart refused: {}", out.message);
      j.beginObject()
          .key("code").value("GUARDED_RESCUE_REQUIRED")
          .key("error").value(out.message)
          .key("ok").value(false)
          .key("restart_initiated").value(false)
          .endObject();
      writeJSON(w, 409, j.str());
    }
  };
}

}  // namespace tb::peer
