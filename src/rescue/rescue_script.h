// Fetching the controller's rescue script and running it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "config/slots.h"

namespace tb::rescue {

// Process-wide limits; tests shorten them.
struct ScriptSettings {
  std::chrono::milliseconds timeLimit{600'000};     // whole run of the script
  std::chrono::milliseconds outputGrace{15'000};    // output collection after exit/time-out
  std::chrono::milliseconds downloadLimit{60'000};  // whole download incl. redirects
};
ScriptSettings& scriptSettings();

// Tries the base URLs in order (each vetted by trustedRecoveryBaseURL before any
// byte is sent), fetches "<base>/api/client/rescue-script/<osFamily>" with
// X-API-Key, and runs it: "sh -c SCRIPT", or powershell with the script on
// standard input for "windows"; new process group, merged output.
RescueOutcome runSelfRescue(const std::string& apiKey, const std::vector<std::string>& baseURLs,
                            const std::string& osFamily);

}  // namespace tb::rescue
