// Liveness and restart of the main agent: systemd units, or the NAS package's
// runtime when this service runs inside it.
#include "agent_control/agent_control.h"

#include "base/process.h"
#include "base/text.h"

namespace tb::agent {
namespace {

// Current unit name first, the name of older installs second.
constexpr const char* kUnits[] = {"tb-agent", "qrn-agent"};

bool unitActive(const char* unit) {
  proc::Options o;
  o.argv = {"systemctl", "is-active", unit};
  o.capture = proc::Capture::Stdout;
  auto r = proc::run(o);
  return r && r->exited && r->exitStatus == 0 && trimSpace(r->output) == "active";
}

struct RestartAttempt {
  bool ok = false;
  std::string error;   // "exit status N", or why systemctl could not be started
  std::string output;  // merged output, trimmed
};

RestartAttempt restartUnit(const char* unit) {
  proc::Options o;
  o.argv = {"systemctl", "restart", unit};
  o.capture = proc::Capture::Merged;
  auto r = proc::run(o);
  if (!r) return {false, r.error().message, ""};
  if (r->exited && r->exitStatus == 0) return {true, "", ""};
  return {false, proc::describeStatus(*r), std::string(trimSpace(r->output))};
}

}  // namespace

bool isAgentRunning() {
  if (isSynologyPackageRuntime()) return synologyAgentRunning();
  for (const char* unit : kUnits) {
    if (unitActive(unit)) return true;
  }
  return false;
}

Status restartLinux() {
  auto first = restartUnit(kUnits[0]);
  if (first.ok) return {};
  auto second = restartUnit(kUnits[1]);
  if (second.ok) return {};
  return failf("systemctl restart tb-agent: {} ({}); qrn-agent: {} ({})", first.error, first.output, second.error,
               second.output);
}

RestartOutcome restartAgentService() {
  if (isSynologyPackageRuntime()) {
    if (synologyAgentRunning()) {
      return {false, "Synology package agent is already running; guarded self-rescue is required for forced repair",
              std::nullopt};
    }
    if (auto st = startSynologyAgent(); !st) return {false, "", st.error()};
    return {true, "Synology package agent started and verified running", std::nullopt};
  }
  if (auto st = restartLinux(); !st) return {false, "", st.error()};
  return {true, "agent restart completed through systemd", std::nullopt};
}

}  // namespace tb::agent
