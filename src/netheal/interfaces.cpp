/*
 * Decides which interfaces look stuck on a self-assigned 169.254.x.x address while expecting DHCP,
 * and whether an address list holds a routable IPv4 address. Entries may carry a /prefix and
 * blanks; parseAddressEntry strips both before parsing. On this platform the interface listing is
 * always empty and lease renewal always fails.
 */
#include <string_view>

#include "base/text.h"
#include "netheal/network_recovery.h"

namespace tb::netheal {

// This platform neither reports interfaces for self-heal nor renews leases; the
// controller therefore never finds a candidate here.
Result<std::vector<networkInterfaceState>> inspectNetworkInterfaces() { return std::vector<networkInterfaceState>{}; }

Status renewDHCPLease(const std::string& /*alias*/) {
  return fail("DHCP self-heal is unsupported on this operating system");
}

std::optional<net::IP> parseAddressEntry(std::string_view entry) {
  if (auto slash = entry.find('/'); slash != std::string_view::npos) entry = entry.substr(0, slash);
  return net::parseIP(trimSpace(entry));
}

bool isAPIPA(const std::optional<net::IP>& address) {
  if (!address) return false;
  auto v4 = address->to4();
  return v4 && (*v4)[0] == 169 && (*v4)[1] == 254;
}

std::vector<networkInterfaceState> apipaDHCPCandidates(const std::vector<networkInterfaceState>& in) {
  std::vector<networkInterfaceState> out;
  for (const auto& itf : in) {
    // A candidate needs an up link, DHCP enabled and a non-blank alias. Every entry must parse as
    // APIPA, so one IPv6 or unparsable entry disqualifies it. Input order is kept.
    if (!itf.LinkUp || !itf.DHCPEnabled) continue;
    if (trimSpace(itf.Alias).empty() || itf.IPv4.empty()) continue;
    bool allAPIPA = true;
    for (const auto& entry : itf.IPv4) {
      if (!isAPIPA(parseAddressEntry(entry))) {
        allAPIPA = false;
        break;
      }
    }
    if (allAPIPA) out.push_back(itf);
  }
  return out;
}

bool hasRoutableIPv4(const std::vector<std::string>& addresses) {
  for (const auto& entry : addresses) {
    auto ip = parseAddressEntry(entry);
    if (!ip) continue;
    auto v4 = ip->to4();
    if (!v4) continue;
    const auto& b = *v4;
    bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    if (unspecified || b[0] == 127 || isAPIPA(ip)) continue;
    return true;
  }
  return false;
}

}  // namespace tb::netheal
