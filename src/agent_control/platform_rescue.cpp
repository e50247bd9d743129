// The platform's form of a self-rescue, and the defaults of the two slots this
// subsystem owns.
#include "agent_control/agent_control.h"
#include "rescue/rescue_script.h"

namespace tb::agent {

RescueOutcome runPlatformSelfRescue(const std::string& apiKey, const std::vector<std::string>& baseURLs,
                                    const std::string& osFamily) {
  if (!isSynologyPackageRuntime()) return rescue::runSelfRescue(apiKey, baseURLs, osFamily);

  // Inside the package no script is fetched: the rescue is starting the agent.
  RescueOutcome out;
  if (synologyAgentRunning()) {
    out.output = "Synology package agent is already running; no restart performed";
    out.exitCode = 0;
    return out;
  }
  if (auto st = startSynologyAgent(); !st) {
    out.exitCode = 1;
    out.error = st.error();
    return out;
  }
  out.output = "Synology package agent started; normal agent update convergence will continue through RMM";
  out.exitCode = 0;
  return out;
}

void installDefaultSlots() {
  slots().restartAgentServiceFn = restartAgentService;
  slots().runPlatformSelfRescueFn = runPlatformSelfRescue;
}

}  // namespace tb::agent
