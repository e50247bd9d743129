/*
 * Chooses and binds the recovery server's listening address. BuildListenAddr reads an interface
 * name from TB_RECOVER_BIND_INTERFACE and asks bindInterface for a host on it: the first IPv4
 * address, otherwise the first non-loopback IPv6 one, with the zone appended when it is
 * link-local. An empty result falls back to ":port". bindWithOrphanKill tries one listen; on
 * failure it finds other running tb-recover executables through pgrep and /proc/<pid>/exe, kills
 * them, and retries the bind.
 */
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "base/log.h"
#include "base/net.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "http/http.h"
#include "lifecycle/supervisor.h"

namespace tb::lifecycle {

std::string getBindInterface() {
  const char* v = std::getenv("TB_RECOVER_BIND_INTERFACE");
  // Surrounding blanks are trimmed. An unset variable gives "", which callers treat as no
  // interface chosen.
  return std::string(trimSpace(v ? v : ""));
}

std::string bindInterface(const std::string& name) {
  if (name.empty()) return "";
  auto itf = net::interfaceByName(name);
  if (!itf) {
    TB_LOG("[bind] interface {} not found: {} \xE2\x80\x94 binding to all interfaces", quoteGo(name), itf.error().what());
    return "";
  }
  // All IPv4 forms are tried before any IPv6 address, so IPv4 wins even when an IPv6 address is
  // listed first.
  for (const auto& a : itf->addrs) {
    if (a.ip.to4()) {
      std::string host = a.ip.str();
      TB_LOG("[bind] binding to interface {} at {}", quoteGo(name), host);
      return host;
    }
  }
  for (const auto& a : itf->addrs) {
    if (a.ip.isLoopback()) continue;  // ::1 (IPv4 forms were taken above)
    std::string text = a.ip.str();
    TB_LOG("[bind] binding to interface {} at {} (IPv6)", quoteGo(name), text);
    // A link-local address is only reachable through its interface.
    if (a.ip.isLinkLocalUnicast()) return text + "%" + name;
    return text;
  }
  TB_LOG("[bind] interface {} has no usable addresses \xE2\x80\x94 binding to all interfaces", quoteGo(name));
  return "";
}

std::string BuildListenAddr(int port) {
  std::string name = getBindInterface();
  if (!name.empty()) {
    std::string host = bindInterface(name);
    if (!host.empty()) {
      if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
      return host + ":" + std::to_string(port);
    }
  }
  return ":" + std::to_string(port);
}

namespace {

// The executable's base name, without the kernel's " (deleted)" mark.
std::string exeName(int64_t pid) {
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink adds no terminator and returns the byte count, so the string is built from n. A
  // vanished process or a denied link yields "".
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string target(buf, static_cast<size_t>(n));
  // 10 is the length of " (deleted)", the suffix shown when the executable file was removed while
  // still running.
  if (target.size() >= 10 && endsWith(target, " (deleted)")) target.resize(target.size() - 10);
  return path::base(target);
}

}  // namespace

std::vector<int64_t> killOrphanRecovers() {
  std::vector<int64_t> killed;
  const int64_t self = ::getpid();
  std::string out;
  proc::Options o;
  o.argv = {"pgrep", "-f", "tb-recover"};
  o.capture = proc::Capture::Stdout;
  // If pgrep fails or finds nothing, out stays empty and nothing is killed.
  if (auto r = proc::run(o)) out = r->output;
  for (const auto& field : splitFields(out)) {
    auto pid = parseInt64(field);
    // Skips non-numeric fields, this process, and pids of zero or below, which kill() would treat
    // as process groups.
    if (!pid || *pid == self || *pid <= 0) continue;
    // pgrep matches any command line holding the text (an editor, a tail of
    // the log); only an instance of this program is an orphan to reclaim.
    if (exeName(*pid) != "tb-recover") continue;
    // A kill that fails, for lack of permission or because the process is already gone, is neither
    // recorded nor logged.
    if (::kill(static_cast<pid_t>(*pid), SIGKILL) != 0) continue;
    killed.push_back(*pid);
    TB_LOG("[bind] killed orphan tb-recover PID {}", *pid);
  }
  return killed;
}

Result<int> bindWithOrphanKill(const std::string& address) {
  auto first = http::listenTCP(address, true);
  if (first) return first;
  TB_LOG("[bind] initial listen failed: {} \xE2\x80\x94 checking for orphan tb-recover", first.error().what());
  std::vector<int64_t> killed = killOrphanRecovers();
  // No orphan was killed, so another program holds the port. Retrying cannot help, and the first
  // error is wrapped.
  if (killed.empty()) return failWrap("port held by foreign process", first.error());
  Error last = first.error();
  // Up to 10 attempts 500 ms apart give the killed processes about 5 s to release the port; after
  // that the last error is returned.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto again = http::listenTCP(address, true);
    if (again) {
      TB_LOG("[bind] recovered after killing orphan PIDs {}", formatIntList(killed));
      return again;
    }
    last = again.error();
  }
  return failWrap("bind still failing after orphan kill", last);
}

}  // namespace tb::lifecycle
