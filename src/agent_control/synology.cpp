// The agent inside the NAS package: recognising the package runtime from the
// environment, the PID-file liveness test, and starting the package's wrapper.
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "agent_control/agent_control.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"

// The process environment, which isSynologyPackageRuntime copies on each call.
extern char** environ;

namespace tb::agent {
namespace {

// Compared exactly with the trimmed SYNOPKG_PKGNAME value, so letter case matters.
constexpr std::string_view kPackageName = "TollbrookBackup";
// Suffix the kernel appends to a /proc/<pid>/exe target once the running executable's file has
// been removed or replaced.
constexpr std::string_view kDeletedMark = " (deleted)";

// An unset variable and a blank one both give the same empty string.
std::string envTrimmed(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::string(trimSpace(v)) : std::string();
}

// Both paths are built from the environment on each call: the wrapper from SYNOPKG_PKGDEST, the
// log from TB_INSTALL_DIR.
std::string wrapperPath() { return path::join({envTrimmed("SYNOPKG_PKGDEST"), "bin", "tollbrook-backup.sh"}); }
std::string agentLogPath() { return path::join({envTrimmed("TB_INSTALL_DIR"), "tb-agent.log"}); }

// Creates the file with mode 0600 or truncates an existing one, then writes the PID and a newline.
// The write repeats until every byte is out and retries on EINTR; errno is saved before close can
// overwrite it.
Status writePIDFile(const std::string& p, pid_t pid) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failErrno("open " + p, errno);
  std::string text = std::to_string(pid) + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return failErrno("write " + p, err);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // A failing close is reported as well, not ignored.
  if (::close(fd) != 0) return failErrno("close " + p, errno);
  return {};
}

// Collects the child's exit status on a thread of its own, so it never stays a
// zombie and no process-wide SIGCHLD handling is needed.
void reapInBackground(pid_t pid) {
  std::thread([pid] {
    int st = 0;
    // Repeats the wait only when a signal interrupts it; any other failure ends the thread.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

SynologySettings& synologySettings() {
  // One process-wide settings object that callers change in place; startSynologyAgent copies it at
  // each start.
  static SynologySettings s;
  return s;
}

bool synologyPackageRuntime(std::string_view osName, const std::vector<std::string>& env) {
  if (osName != "linux") return false;
  // Entries without '=' are skipped, and each entry splits at its first '=', so
  // "SYNOPKG_PKGDEST==" has the value "=". Values are trimmed, and a later duplicate replaces an
  // earlier one.
  std::map<std::string, std::string, std::less<>> vars;
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = std::string(trimSpace(std::string_view(entry).substr(eq + 1)));
  }
  // A missing key reads as empty, the same as a blank value.
  auto value = [&](std::string_view key) -> std::string_view {
    auto it = vars.find(key);
    return it == vars.end() ? std::string_view() : std::string_view(it->second);
  };
  // Recognised only for osName exactly "linux", the exact package name, and both directories
  // non-blank.
  return value("SYNOPKG_PKGNAME") == kPackageName && !value("SYNOPKG_PKGDEST").empty() &&
         !value("TB_INSTALL_DIR").empty();
}

bool isSynologyPackageRuntime() {
  std::vector<std::string> env;
  // Copies environ into strings so the live environment goes through the same test as a given
  // list.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return synologyPackageRuntime("linux", env);
}

std::string synologyAgentPIDPath() { return path::join({envTrimmed("TB_INSTALL_DIR"), "tb-agent.pid"}); }

bool synologyAgentRunning() {
  // A missing or unreadable PID file means not running.
  int fd = ::open(synologyAgentPIDPath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > 4096) break;  // no PID file is this long; the parse below fails
  }
  ::close(fd);

  // The trimmed text must parse as an integer above 1, so empty text, 0, negatives and PID 1 all
  // count as not running.
  auto pid = parseInt64(trimSpace(data));
  if (!pid || *pid <= 1) return false;

  // Liveness means the PID's /proc exe link resolves and its base name starts with "tb-agent". A
  // PID that now runs another program fails, and so does a process that has ended and been reaped.
  std::string link = "/proc/" + std::to_string(*pid) + "/exe";
  char target[PATH_MAX + 1];
  // readlink does not add a terminator, so only the first n bytes are used.
  ssize_t n = ::readlink(link.c_str(), target, PATH_MAX);
  if (n < 0) return false;
  std::string_view exe(target, static_cast<size_t>(n));
  // Drops the suffix so the base name is the executable's own: "/opt/tb-agent (deleted)" gives
  // "tb-agent".
  if (exe.size() >= kDeletedMark.size() && endsWith(exe, kDeletedMark)) exe.remove_suffix(kDeletedMark.size());
  return startsWith(path::base(exe), "tb-agent");
}

Status startSynologyAgent() {
  const std::string wrapper = wrapperPath();
  const std::string logPath = agentLogPath();

  struct stat st;
  // The wrapper must exist (stat follows symbolic links) and carry at least one execute bit for
  // owner, group or other. The check comes before the log is opened, so a refused start leaves no
  // files behind.
  if (::stat(wrapper.c_str(), &st) != 0 || (st.st_mode & 0111) == 0) {
    return failf("Synology agent wrapper unavailable at {}", wrapper);
  }

  // Appends to an existing log without touching its mode; a new log is created with mode 0600.
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (logFd < 0) return failWrap("open Synology agent log", Error::fromErrno("open " + logPath, errno));

  // Not reaped by spawnDetached: until the PID file is written the PID must stay
  // ours, so a SIGKILL below can never reach a recycled PID.
  auto pid = proc::spawnDetached({wrapper}, logFd, /*reap=*/false);
  if (!pid) {
    ::close(logFd);
    return failWrap("start Synology package agent", pid.error());
  }
  // If the PID file cannot be written, the child is killed and then reaped, so no started wrapper
  // is left running untracked.
  if (auto w = writePIDFile(synologyAgentPIDPath(), *pid); !w) {
    ::kill(*pid, SIGKILL);
    reapInBackground(*pid);
    ::close(logFd);
    return failWrap("write Synology agent PID", w.error());
  }
  // From here the child is reaped in the background, and the parent's log descriptor is no longer
  // needed.
  reapInBackground(*pid);
  ::close(logFd);

  // Takes a copy, so a change to the settings during the wait does not affect this start. The
  // sleep follows every failed test, including the last, so the defaults wait up to 20 × 250 ms =
  // 5 s.
  const SynologySettings cfg = synologySettings();
  for (int i = 0; i < cfg.verifyTests; ++i) {
    if (synologyAgentRunning()) return {};
    std::this_thread::sleep_for(cfg.verifyInterval);
  }
  // Reached when every test failed: the wrapper exited, or it is alive but not running an
  // executable named like the agent.
  return fail("Synology package agent did not stay running");
}

}  // namespace tb::agent
