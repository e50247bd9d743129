// The heartbeat to the management controller: every five minutes, tell the
// controller this companion is alive and whether the main agent runs, carry the
// network self-heal's evidence, and take a self-rescue command from the reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "config/config.h"
#include "netheal/network_recovery.h"
#include "rescue/controller_client.h"

namespace tb::rescue {

// Process-wide timings; tests shorten them.
struct HeartbeatSettings {
  std::chrono::milliseconds initialDelay{30'000};
  std::chrono::milliseconds period{300'000};        // from the end of one cycle to the next
  std::chrono::milliseconds requestLimit{15'000};   // one heartbeat request
  std::chrono::milliseconds resultLimit{30'000};    // one rescue-result post
};
HeartbeatSettings& heartbeatSettings();

// The controller's reply to a heartbeat.
struct heartbeatResponse {
  std::string Action;         // "action"
  int64_t CommandID = 0;      // "command_id"
  std::string OSFamily;       // "os_family"
  std::string TargetVersion;  // "target_version"
  std::string ServerURL;      // "server_url"
};

// The heartbeat body: agent_running, hostname, network_recovery (only with
// evidence), recover_version, ts.
std::string heartbeatBody(const config::Config& cfg, bool agentRunning, int64_t now,
                          const netheal::networkRecoveryEvidence* evidence);

// Posts one heartbeat to the sync URL, then the server URL, until one answers
// 200; else the last URL's error. A "self_rescue" command with a positive
// command_id starts runHeartbeatSelfRescue on a task of its own.
Status sendHeartbeat(const config::Config& cfg, Client& client, const netheal::networkRecoveryEvidence* evidence);

// One cycle: a heartbeat with the pending evidence; on failure the network
// recovery controller is told and, when it restored an interface, one more
// heartbeat is sent at once.
void heartbeatCycle(const config::Config& cfg, Client& client, netheal::networkRecoveryController& ctl);

// Sleeps initialDelay, then runs a cycle every period for the life of the process.
void runHeartbeatLoop(const config::Config& cfg);

// How a heartbeat learns whether the main agent runs and starts a commanded
// rescue; tests replace them.
struct HeartbeatHooks {
  std::function<bool()> agentRunning;
  std::function<void(const config::Config&, const heartbeatResponse&)> startRescue;
  std::function<int64_t()> now;
};
HeartbeatHooks& heartbeatHooks();

}  // namespace tb::rescue
