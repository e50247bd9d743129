// The program's replaceable operations. Each slot holds the function its callers
// invoke through it; start-up stores the defaults before the supervisor runs and
// nothing changes them afterwards, so they are read without a lock. Tests store
// their own stand-ins before exercising a caller.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tb {

// What a platform self-rescue (or a rescue script run) produced.
struct RescueOutcome {
  std::string output;
  int exitCode = -1;    // -1 where no exit status exists
  std::string baseURL;  // controller base URL that served the script, "" when none
  std::optional<Error> error;
};

// What a restart of the main agent produced: exactly one of
// {restarted, message} / {!restarted, message} / {!restarted, "", error}.
struct RestartOutcome {
  bool restarted = false;
  std::string message;
  std::optional<Error> error;
};

struct Slots {
  std::function<Result<int>()> rescueAttemptsLast24hFn;
  std::function<Status()> recordRescueAttemptFn;
  std::function<RescueOutcome(const std::string& apiKey, const std::vector<std::string>& baseURLs,
                              const std::string& osFamily)>
      runPlatformSelfRescueFn;
  std::function<RestartOutcome()> restartAgentServiceFn;
  std::function<std::string()> recoveryReplayPathFn;
  std::function<std::string()> siteRelayDirFn;
};

// The one program-wide instance. recoveryReplayPathFn and siteRelayDirFn start
// with their defaults; the others are filled by start-up.
Slots& slots();

}  // namespace tb
