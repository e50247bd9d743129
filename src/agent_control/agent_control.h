// The single point of control over the main agent: liveness, restart, and the
// platform's form of a self-rescue (systemd units, or the NAS package runtime).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/slots.h"

namespace tb::agent {

bool isAgentRunning();
Status restartLinux();
RestartOutcome restartAgentService();
RescueOutcome runPlatformSelfRescue(const std::string& apiKey, const std::vector<std::string>& baseURLs,
                                    const std::string& osFamily);

// NAS package runtime.
bool isSynologyPackageRuntime();
bool synologyPackageRuntime(std::string_view osName, const std::vector<std::string>& environ);
std::string synologyAgentPIDPath();
bool synologyAgentRunning();
Status startSynologyAgent();

// How startSynologyAgent verifies the started agent: up to verifyTests liveness
// tests, each failed one followed by verifyInterval. Tests shorten the interval.
struct SynologySettings {
  int verifyTests = 20;
  std::chrono::milliseconds verifyInterval{250};
};
SynologySettings& synologySettings();

// Stores restartAgentService and runPlatformSelfRescue in their slots.
void installDefaultSlots();

}  // namespace tb::agent
