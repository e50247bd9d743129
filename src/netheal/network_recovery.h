// Turning failed heartbeats into at most one DHCP renewal every six hours on the
// single interface stuck on a link-local address, with persisted evidence.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"
#include "base/result.h"

namespace tb::netheal {

struct networkInterfaceState {
  std::string Alias;
  bool LinkUp = false;
  bool DHCPEnabled = false;
  std::vector<std::string> IPv4;
  std::vector<std::string> Gateways;
};

struct networkRecoveryEvidence {
  std::string AttemptedAt;
  std::string Interface;
  std::vector<std::string> BeforeIPv4;
  std::vector<std::string> AfterIPv4;
  std::vector<std::string> AfterGW;
  std::string Result;
  std::string Detail;
};
// The evidence's JSON object (compact, declared key order, empty optional
// members left out) as sent in heartbeats and written to the state file.
std::string evidenceJSON(const networkRecoveryEvidence& e);

struct networkRecoveryState {
  std::string LastAttempt;
  std::shared_ptr<networkRecoveryEvidence> Pending;  // shared with what heartbeatFailed returns
};
// The state file's bytes: {"last_attempt":...,"pending":{...}}, each member left
// out when empty, no trailing newline.
std::string stateJSON(const networkRecoveryState& s);

class networkRecoveryController {
 public:
  int failures = 0;
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<Result<std::vector<networkInterfaceState>>()> inspect;
  std::function<Status(const std::string& alias)> renew;
  networkRecoveryState state;
  std::string path;

  std::shared_ptr<networkRecoveryEvidence> heartbeatFailed();
  void heartbeatSucceeded();
  void load();
  void save();
};

// failures 0, system clock, the platform inspect/renew, path = install dir +
// "network-recovery-state.json"; then load().
std::unique_ptr<networkRecoveryController> newNetworkRecoveryController();

// Platform operations (Linux: no interfaces; renewal refused) and the pure tests.
Result<std::vector<networkInterfaceState>> inspectNetworkInterfaces();
Status renewDHCPLease(const std::string& alias);
std::vector<networkInterfaceState> apipaDHCPCandidates(const std::vector<networkInterfaceState>& in);
// An address entry read leniently: the text before the first "/", trimmed,
// parsed as an IP address; nullopt when it does not parse.
std::optional<tb::net::IP> parseAddressEntry(std::string_view entry);
bool isAPIPA(const std::optional<tb::net::IP>& address);
bool hasRoutableIPv4(const std::vector<std::string>& addresses);

}  // namespace tb::netheal
