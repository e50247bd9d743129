/*
 * Carries out a self-rescue commanded in a heartbeat reply and reports the result to the
 * controller. Admission is requested first. An admitted run goes through the platform rescue slot
 * or the agent default, and, if that succeeded, through awaitDetachedRescueResult so a detached
 * macOS rescue is judged by its own status file. The outcome, or an admission rejection, is posted
 * as JSON to the result endpoint, trying each base URL until one answers below 300. The guard
 * releases an admission only when this function returns.
 */
#include "rescue/heartbeat_rescue.h"

#include "agent_control/agent_control.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/slots.h"
#include "rescue/admission.h"
#include "rescue/controller_client.h"
#include "rescue/detached.h"
#include "rescue/heartbeat.h"

namespace tb::rescue {
namespace {

constexpr size_t kOutputTail = 8192;
constexpr size_t kResultReplyCap = 512;

// Keeps the last n bytes of s; shorter strings are returned whole.
std::string tail(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

}  // namespace

void runHeartbeatSelfRescue(const config::Config& cfg, const std::string& action, int64_t commandID,
                            const std::string& osFamily, const std::string& targetVersion,
                            const std::string& serverURL) {
  (void)action;
  const std::string server(trimRight(serverURL, "/"));
  // An empty os family defaults to linux, which selects that family's rescue script.
  const std::string family = osFamily.empty() ? "linux" : osFamily;
  TB_LOG("[heartbeat-rescue] command={} target={} os={}", commandID, log::escape(targetVersion),
         log::escape(family));

  // Both timestamps come from the heartbeat clock hook, so tests get fixed times.
  const auto now = heartbeatHooks().now;
  const int64_t startedAt = now();
  AdmissionResult adm = beginSelfRescue();
  // Declared before the post so its release happens after it. arm() runs only when admitted, so a
  // rejected call never releases an admission held by a rescue already running.
  SelfRescueGuard admitted;  // releases the admission after the post, however this ends
  RescueOutcome result;
  if (!adm.admitted) {
    TB_LOG("[heartbeat-rescue] command={} rejected: {}", commandID, adm.reason);
    // A rescue already in progress means this command is dropped with no result post. Other
    // rejections, such as a spent 24h budget, are reported as failures with exit code 1.
    if (adm.inProgress) return;
    std::string msg = "self-rescue admission rejected: " + adm.reason;
    result.output = msg;
    result.exitCode = 1;
    result.error = Error(msg);
  } else {
    admitted.arm();
    // The commanded server URL is passed as an extra base; the tests show it placed before the
    // configured URL.
    const auto bases = config::apiBaseURLs(cfg, {server});
    const auto& fn = slots().runPlatformSelfRescueFn;
    // A function installed in the slot takes precedence over the agent's built-in rescue.
    result = fn ? fn(cfg.APIKey, bases, family) : agent::runPlatformSelfRescue(cfg.APIKey, bases, family);
    // A failed fetch or run is reported as it is. Only a successful launch is checked for a
    // detached hand-off.
    if (!result.error) {
      DetachedResult d = awaitDetachedRescueResult(std::move(result.output), result.exitCode, family, targetVersion);
      result.output = std::move(d.output);
      result.exitCode = d.exitCode;
      result.error = std::move(d.error);
    }
  }
  const int64_t finishedAt = now();

  json::Writer w;
  w.beginObject();
  w.key("command_id").value(commandID);
  if (result.error) w.key("error").value(result.error->message);
  w.key("exit_code").value(result.exitCode);
  w.key("finished_at").value(formatRFC3339UTC(finishedAt));
  w.key("hostname").value(cfg.Hostname);
  w.key("output").value(tail(result.output, kOutputTail));
  w.key("started_at").value(formatRFC3339UTC(startedAt));
  w.endObject();
  const std::string body = w.take();

  Client client(ClientOptions{heartbeatSettings().resultLimit, {}});
  std::optional<Error> lastErr;
  bool received = false;
  // Per the tests, the base that served the rescue is tried before the commanded server, with the
  // configured URLs after.
  for (const auto& base : config::apiBaseURLs(cfg, {result.baseURL, server})) {
    auto reply = client.send("POST", base + "/api/recover/self-rescue-result",
                             {{"Content-Type", "application/json"}, {"X-API-Key", cfg.APIKey}}, body,
                             kResultReplyCap);
    if (!reply) {
      lastErr = reply.error();
      continue;
    }
    // Any 2xx, including 204, counts as received; 3xx and above moves on to the next base.
    if (reply->status >= 300) {
      lastErr = Error(fmt::format("result via {} HTTP {}: {}", base, reply->status, trimSpace(reply->body)));
      continue;
    }
    received = true;
    break;
  }
  if (!received) {
    // With no base URLs at all, lastErr stays empty and the fixed message is logged instead.
    TB_LOG("[heartbeat-rescue] result post failed: {}",
           log::escape(lastErr ? lastErr->message : "no controller URL configured for the result"));
  }
}

}  // namespace tb::rescue
