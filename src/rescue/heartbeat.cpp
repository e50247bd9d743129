/*
 * Sends the companion's periodic heartbeat and acts on the controller's reply. runHeartbeatLoop
 * sleeps for an initial delay, then repeats heartbeatCycle with one long-lived client. Each cycle
 * calls sendHeartbeat with any pending network-recovery evidence; it tries each controller base
 * URL until one answers 200 and hands a valid self_rescue command to the startRescue hook. On
 * failure the network recovery controller is consulted and may trigger one immediate retry.
 * Timings and the agent-check, rescue-start and clock functions live in process-wide singletons
 * that tests replace.
 */
#include "rescue/heartbeat.h"

#include <thread>

#include "agent_control/agent_control.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/task.h"
#include "base/text.h"
#include "config/version.h"
#include "rescue/heartbeat_rescue.h"

namespace tb::rescue {
namespace {

// Reply-size limit passed to the client for each heartbeat request.
constexpr size_t kReplyCap = 4096;

heartbeatResponse decodeHeartbeatResponse(std::string_view bytes) {
  heartbeatResponse r;
  // Not one valid JSON value: nothing is taken. A wrong-typed member leaves its
  // field empty while the others are still filled.
  auto doc = json::parse(bytes);
  if (!doc) return r;
  (void)json::decodeObject(*doc, {
                                     json::field("action", &r.Action),
                                     json::field("command_id", &r.CommandID),
                                     json::field("os_family", &r.OSFamily),
                                     json::field("target_version", &r.TargetVersion),
                                     json::field("server_url", &r.ServerURL),
                                 });
  // Per the tests, key matching ignores case ("ACTION", "Command_ID"). A quoted "7" leaves
  // CommandID at zero.
  return r;
}

void startSelfRescueTask(const config::Config& cfg, const heartbeatResponse& cmd) {
  // The lambda captures copies of the config and the command, so the task does not depend on the
  // caller's objects after this returns.
  safeGo("self-rescue", [cfg, cmd] {
    runHeartbeatSelfRescue(cfg, cmd.Action, cmd.CommandID, cmd.OSFamily, cmd.TargetVersion, cmd.ServerURL);
  });
}

}  // namespace

HeartbeatSettings& heartbeatSettings() {
  static HeartbeatSettings s;
  return s;
}

HeartbeatHooks& heartbeatHooks() {
  // Defaults are the real agent check, startSelfRescueTask and the Unix clock. The function-local
  // static is built once, on the first call.
  static HeartbeatHooks h{agent::isAgentRunning, startSelfRescueTask, unixNow};
  return h;
}

std::string heartbeatBody(const config::Config& cfg, bool agentRunning, int64_t now,
                          const netheal::networkRecoveryEvidence* evidence) {
  // Keys are written in alphabetical order. network_recovery is spliced in as raw JSON only when
  // evidence is given.
  json::Writer w;
  w.beginObject();
  w.key("agent_running").value(agentRunning);
  w.key("hostname").value(cfg.Hostname);
  if (evidence) w.key("network_recovery").raw(netheal::evidenceJSON(*evidence));
  w.key("recover_version").value(Version);
  w.key("ts").value(now);
  w.endObject();
  return w.take();
}

Status sendHeartbeat(const config::Config& cfg, Client& client, const netheal::networkRecoveryEvidence* evidence) {
  const auto& hooks = heartbeatHooks();
  const std::string body = heartbeatBody(cfg, hooks.agentRunning(), hooks.now(), evidence);
  // The tests show the sync URL tried before the server URL, and the same URL given twice
  // contacted only once.
  const auto bases = config::apiBaseURLs(cfg, {});
  if (bases.empty()) return fail("no controller URL configured for the heartbeat");

  std::optional<Error> lastErr;
  std::optional<std::string> accepted;
  // Transport errors and non-200 statuses both move on to the next base. Only the latest failure
  // is kept for the returned error.
  for (const auto& base : bases) {
    auto reply = client.send("POST", base + "/api/recover/heartbeat",
                             {{"Content-Type", "application/json"}, {"X-API-Key", cfg.APIKey}}, body, kReplyCap);
    if (!reply) {
      lastErr = Error::wrap("POST heartbeat via " + base, reply.error());
      continue;
    }
    if (reply->status != 200) {
      lastErr = Error(fmt::format("heartbeat via {} HTTP {}: {}", base, reply->status, trimSpace(reply->body)));
      continue;
    }
    accepted = std::move(reply->body);  // read errors are ignored
    break;
  }
  // This point is reached only with at least one base, so when nothing was accepted, lastErr holds
  // the last base's failure.
  if (!accepted) return fail(std::move(*lastErr));

  // An empty 200 reply carries no command.
  if (!accepted->empty()) {
    heartbeatResponse cmd = decodeHeartbeatResponse(*accepted);
    // The action must match exactly and CommandID must be positive. A missing or wrong-typed
    // command_id stays 0 and starts nothing.
    if (cmd.Action == "self_rescue" && cmd.CommandID > 0) hooks.startRescue(cfg, cmd);
  }
  return {};
}

void heartbeatCycle(const config::Config& cfg, Client& client, netheal::networkRecoveryController& ctl) {
  // Copying the shared pointer keeps the evidence alive for this send even if the controller
  // replaces Pending meanwhile.
  std::shared_ptr<netheal::networkRecoveryEvidence> pending = ctl.state.Pending;
  auto sent = sendHeartbeat(cfg, client, pending.get());
  if (!sent) {
    TB_LOG("[heartbeat] {}", log::escape(sent.error().message));
    auto ev = ctl.heartbeatFailed();
    // If heartbeatFailed returns no evidence, the cycle ends with only the heartbeat error logged.
    if (!ev) return;
    TB_LOG("[network-recovery] interface={} result={} before={} after={} gateways={} detail={}",
           log::escape(ev->Interface), log::escape(ev->Result), formatStringList(ev->BeforeIPv4),
           formatStringList(ev->AfterIPv4), formatStringList(ev->AfterGW), log::escape(ev->Detail));
    // Only a restored interface earns an immediate retry carrying the new evidence. Any other
    // result, or a failed retry, returns without calling heartbeatSucceeded.
    if (ev->Result != "restored") return;
    auto retry = sendHeartbeat(cfg, client, ev.get());
    if (!retry) {
      TB_LOG("[network-recovery] restored interface but heartbeat retry failed: {}",
             log::escape(retry.error().message));
      return;
    }
  }
  // Reached after a first-try success or a successful retry. The tests show this clears the
  // pending evidence and resets the failure count.
  ctl.heartbeatSucceeded();
}

void runHeartbeatLoop(const config::Config& cfg) {
  std::this_thread::sleep_for(heartbeatSettings().initialDelay);
  // One client serves the whole loop, so connections can be reused across cycles; the tests see a
  // single connection for two cycles.
  Client client(ClientOptions{heartbeatSettings().requestLimit, {}});
  auto ctl = netheal::newNetworkRecoveryController();
  for (;;) {
    heartbeatCycle(cfg, client, *ctl);
    // The period is counted from the end of each cycle, so a slow cycle pushes back the next one.
    std::this_thread::sleep_for(heartbeatSettings().period);
  }
}

}  // namespace tb::rescue
