/*
 * Builds the handler for POST /self-rescue, which runs the platform rescue for a caller on a local
 * subnet that presents a signed recovery capability. Cheap checks come first: method, caller
 * subnet, a bounded body read, selector decoding, os_family and target_version. Only then is the
 * capability decoded and validated. The selector match and the linux-only rule come after
 * validation, so a mismatched request still uses up its capability. Admission then limits
 * concurrent and repeated runs. A SelfRescueGuard keeps the admission until the JSON reply has
 * been written.
 */
#include "rescue/self_rescue_handler.h"

#include <chrono>

#include "agent_control/agent_control.h"
#include "authz/capability.h"
#include "authz/locality.h"
#include "authz/request.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "peer_http/layers.h"
#include "rescue/admission.h"
#include "rescue/detached.h"

namespace tb::rescue {
namespace {

// At most this many bytes of the request body are read.
constexpr size_t kBodyRead = 4096;
// Only the last 4096 bytes of output are returned. For example, 5003 bytes of output yield 4093
// 'a' followed by "END".
constexpr size_t kOutputTail = 4096;

}  // namespace

http::Handler handleSelfRescue(const config::Config& cfg) {
  // cfg is captured by value, so the handler keeps its own copy.
  return [cfg](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "POST") {
      peer::writeError(w, "method not allowed", 405);
      return;
    }
    const std::string ip = peer::remoteIP(r);
    // Only the remote IP is checked. The tests show that loopback and IPv6 callers are refused
    // here.
    if (!authz::sameSubnet(ip)) {
      TB_LOG("[self-rescue] reject {}: not in local subnet", log::escape(ip));
      peer::writeError(w, "caller not on local subnet", 403);
      return;
    }
    auto body = r.readUpTo(kBodyRead);
    if (!body) {
      peer::writeError(w, "read error", 400);
      return;
    }
    auto sel = authz::decodeSelfRescueRequest(*body);
    if (!sel) {
      peer::writeError(w, "invalid json", 400);
      return;
    }
    // Case-sensitive: "Linux" is refused.
    if (sel->OSFamily != "mac" && sel->OSFamily != "linux" && sel->OSFamily != "windows") {
      peer::writeError(w, "invalid os_family", 400);
      return;
    }
    // Checked before the capability is decoded, so this refusal leaves the capability unused.
    if (sel->TargetVersion.empty()) {
      peer::writeError(w, "missing target_version", 400);
      return;
    }
    auto req = authz::decodeRecoverRequest(*body);
    if (!req) {
      peer::writeError(w, "invalid recovery capability", 400);
      return;
    }
    // Validation is bound to the caller IP, the "self_rescue" operation and the current time. A
    // capability that has already passed is rejected as already used.
    if (auto ok = authz::validateRecoveryCapabilityRequest(&cfg, ip, "self_rescue",
                                                           std::chrono::system_clock::now(), *req);
        !ok) {
      TB_LOG("[self-rescue] capability rejected from {}: {}", log::escape(r.remoteAddr),
             log::escape(ok.error().message));
      peer::writeError(w, "unauthorized recovery capability", 401);
      return;
    }
    // Only linux is accepted, even for a correctly signed windows capability. Because this runs
    // after validation, the capability is already spent.
    if (sel->OSFamily != req->RecoveryOSFamily || sel->TargetVersion != req->RecoveryTargetVersion ||
        sel->OSFamily != "linux") {
      peer::writeError(w, "self-rescue selectors do not match signed target platform", 403);
      return;
    }

    // A refusal answers 429 with the admission's reason and retry_after_seconds. For example, a
    // run already in progress gives 60, and the 24h limit gives 3600.
    AdmissionResult adm = beginSelfRescue();
    if (!adm.admitted) {
      json::Writer j;
      j.beginObject();
      j.key("error").value(adm.reason);
      j.key("ok").value(false);
      j.key("retry_after_seconds").value(adm.retryAfter);
      j.endObject();
      peer::writeJSON(w, 429, j.str());
      return;
    }
    SelfRescueGuard admitted;  // released after the reply is written, however this ends
    admitted.arm();

    TB_LOG("[self-rescue] triggered by peer {} target_version={} os={}", log::escape(r.remoteAddr),
           log::escape(sel->TargetVersion), sel->OSFamily);
    const int64_t startedAt = unixNow();
    // Run failures, such as no controller URL, are still answered with 200. The error is carried
    // in the JSON.
    RescueOutcome out = agent::runPlatformSelfRescue(cfg.APIKey, config::apiBaseURLs(cfg, {}), sel->OSFamily);
    // Only a run without an error is passed to awaitDetachedRescueResult, which may replace
    // output, exit code and error.
    if (!out.error) {
      DetachedResult d = awaitDetachedRescueResult(std::move(out.output), out.exitCode, sel->OSFamily,
                                                   sel->TargetVersion);
      out.output = std::move(d.output);
      out.exitCode = d.exitCode;
      out.error = std::move(d.error);
    }
    const int64_t finishedAt = unixNow();

    const std::string tail =
        out.output.size() > kOutputTail ? out.output.substr(out.output.size() - kOutputTail) : out.output;
    json::Writer j;
    j.beginObject();
    // The error key is left out when there is no error. The keys are written in alphabetical
    // order, which the tests depend on.
    if (out.error) j.key("error").value(out.error->message);
    j.key("exit_code").value(out.exitCode);
    j.key("finished_at").value(formatRFC3339UTC(finishedAt));
    // ok is true only when there is no error and the exit code is 0.
    j.key("ok").value(!out.error && out.exitCode == 0);
    j.key("output_tail").value(tail);
    j.key("started_at").value(formatRFC3339UTC(startedAt));
    j.endObject();
    peer::writeJSON(w, 200, j.str());
  };
}

}  // namespace tb::rescue
