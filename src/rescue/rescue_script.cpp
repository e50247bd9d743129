/*
 * Fetches a rescue script from the first configured controller that answers with HTTP 200 and runs
 * it as a child process, reporting merged output, exit code and error in a RescueOutcome.
 * runSelfRescue tries the base URLs in order and builds each request URL with scriptURL. All
 * requests go through one Client, and its redirect hook guardRedirect applies the same trust check
 * to every redirect target. Each call copies the process-wide settings once, so later changes to
 * scriptSettings do not affect a run already in progress. When every base URL fails, only the
 * failure of the last one tried is reported.
 */
#include "rescue/rescue_script.h"

#include <optional>

#include "base/process.h"
#include "base/text.h"
#include "config/config.h"
#include "rescue/controller_client.h"

namespace tb::rescue {

// Function-local static, so there is one settings object per process. Callers such as tests may
// assign to it directly.
ScriptSettings& scriptSettings() {
  static ScriptSettings s;
  return s;
}

namespace {

// Reported when output collection is still open after outputGrace, following a zero exit.
constexpr const char* kWaitDelayExpired = "exec: WaitDelay expired before I/O complete";

// The script URL; fails like a request that cannot be built. Spaces are sent
// percent-encoded; control characters make the URL invalid.
Result<std::string> scriptURL(std::string_view base, std::string_view osFamily) {
  std::string url(base);
  url += "/api/client/rescue-script/";
  for (char c : osFamily) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
    // For example, "a b" yields ".../rescue-script/a%20b", and "linux" is appended unchanged. No
    // other character is encoded.
    if (c == ' ') url += "%20";
    else url.push_back(c);
  }
  return url;
}

// Installed as the Client's redirect hook, so a redirect target must pass the same check as a base
// URL. The fetch error then carries this text.
Status guardRedirect(const std::string& target) {
  if (!config::trustedRecoveryBaseURL(target)) return fail("untrusted rescue redirect");
  return {};
}

}  // namespace

RescueOutcome runSelfRescue(const std::string& apiKey, const std::vector<std::string>& baseURLs,
                            const std::string& osFamily) {
  RescueOutcome out;
  // -1 stays for every outcome except a completed exit. It also stays when the script was killed
  // by a signal.
  out.exitCode = -1;
  if (baseURLs.empty()) {
    out.error = Error("no controller URL configured to fetch a rescue script from");
    return out;
  }

  const ScriptSettings settings = scriptSettings();
  Client client(ClientOptions{settings.downloadLimit, guardRedirect});
  std::optional<Error> lastErr;
  std::string lastBody;
  std::optional<std::string> script;
  std::string serving;

  // Each failure overwrites lastErr and moves on. lastBody changes only when a reply arrives, so a
  // later untrusted URL replaces the error but keeps the earlier body.
  for (const auto& base : baseURLs) {
    if (!config::trustedRecoveryBaseURL(base)) {
      lastErr = Error("untrusted recovery controller URL");
      continue;
    }
    auto url = scriptURL(trimRight(base, "/"), osFamily);
    if (!url) {
      lastErr = Error::wrap("build request", url.error());
      continue;
    }
    auto reply = client.send("GET", *url, {{"X-API-Key", apiKey}}, {});
    if (!reply) {
      lastErr = Error::wrap("fetch rescue script via " + base, reply.error());
      continue;
    }
    // The body is kept before the status checks, so a 404 page can be returned as output if no
    // base succeeds.
    lastBody = std::move(reply->body);
    if (reply->readError) {
      lastErr = Error::wrap("read rescue script via " + base, *reply->readError);
      continue;
    }
    if (reply->status != 200) {
      lastErr = Error(fmt::format("rescue-script via {} HTTP {}", base, reply->status));
      continue;
    }
    script = std::move(lastBody);
    // The trimmed base that served the script is reported, even when the script arrived through a
    // redirect.
    serving = std::string(trimRight(base, "/"));
    break;
  }
  if (!script) {
    out.output = std::move(lastBody);
    out.error = std::move(lastErr);
    return out;
  }

  out.baseURL = serving;
  proc::Options opts;
  if (osFamily == "windows") {
    opts.argv = {"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", "-"};
    opts.stdinData = std::move(*script);
  } else {
    opts.argv = {"sh", "-c", std::move(*script)};
  }
  opts.capture = proc::Capture::Merged;
  // Own process group, so a time-out can kill the script's background children along with the
  // shell.
  opts.newProcessGroup = true;
  opts.timeout = settings.timeLimit;
  // How long output collection may continue after exit or time-out.
  opts.waitDelay = settings.outputGrace;

  auto run = proc::run(opts);
  // A start failure, such as the shell or powershell missing from PATH, leaves exitCode at -1.
  // baseURL is still reported.
  if (!run) {
    out.error = run.error();
    return out;
  }
  out.output = std::move(run->output);
  // The time-out is checked first. exitCode stays -1 even though output is kept.
  if (run->timedOut) {
    out.error = Error("rescue timed out after " + formatDuration(settings.timeLimit));
    return out;
  }
  // A non-zero exit is reported without an error, even when output collection also overran the
  // grace period.
  if (run->exited && run->exitStatus != 0) {
    out.exitCode = run->exitStatus;
    return out;
  }
  if (!run->exited && run->termSignal != 0) return out;  // ended by a signal: -1, no error
  // This is reached only after a zero exit, or an end with neither an exit nor a signal. Held-open
  // output turns that into an error with exitCode -1.
  if (run->waitDelayExpired) {
    out.error = Error(kWaitDelayExpired);
    return out;
  }
  // The exit status is 0 here when the script exited, and 0 is also used when there was neither an
  // exit nor a signal.
  out.exitCode = run->exited ? run->exitStatus : 0;
  return out;
}

}  // namespace tb::rescue
