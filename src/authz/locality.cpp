/*
 * Decides whether an IPv4 caller shares a network with this host. It masks the caller and each
 * network address with that network's IPv4 prefix and compares the results; sameSubnet supplies
 * the host's own interface networks.
 */
#include "authz/locality.h"

#include <array>

#include "base/crypto.h"

namespace tb::authz {
namespace {

// The network's prefix in IPv4 bits, or nullopt when it has no IPv4 form. An
// IPv4-mapped address listed as an IPv6 entry keeps its last 32 prefix bits.
std::optional<int> ipv4Prefix(const net::IPNet& n) {
  if (!n.ip.to4()) return std::nullopt;
  // An IPv4 entry has its prefix clamped into 0..32.
  if (n.isV4) return n.prefixLen < 0 ? 0 : (n.prefixLen > 32 ? 32 : n.prefixLen);
  if (n.prefixLen < 96 || n.prefixLen > 128) return std::nullopt;
  // The last 32 bits of a mapped entry are the IPv4 address, so ::ffff:a.b.c.d/120 becomes /24. A
  // prefix below 96 has no IPv4 form.
  return n.prefixLen - 96;
}

uint32_t toU32(const std::array<uint8_t, 4>& a) {
  return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | uint32_t{a[3]};
}

}  // namespace

bool sameSubnetWithLocalNets(std::string_view callerIP, const std::vector<std::optional<net::IPNet>>& nets) {
  auto ip = net::parseIP(callerIP);
  if (!ip) return false;
  auto caller4 = ip->to4();
  if (!caller4) return false;
  const uint32_t caller = toU32(*caller4);
  for (const auto& n : nets) {
    if (!n) continue;
    auto prefix = ipv4Prefix(*n);
    if (!prefix) continue;
    // Prefix 0 is handled separately because shifting a 32-bit value by 32 is undefined. For
    // example, /26 gives 0xFFFFFFC0, so .63 matches .20 but .77 does not.
    const uint32_t mask = *prefix == 0 ? 0 : ~uint32_t{0} << (32 - *prefix);
    if ((caller & mask) == (toU32(*n->ip.to4()) & mask)) return true;
  }
  return false;
}

bool sameSubnet(std::string_view callerIP) {
  auto addrs = net::interfaceAddrs();
  if (!addrs) return false;
  std::vector<std::optional<net::IPNet>> nets;
  nets.reserve(addrs->size());
  for (const auto& a : *addrs) {
    if (a.ip.isLoopback() || a.ip.isUnspecified() || a.ip.isMulticast()) continue;
    nets.emplace_back(a);
  }
  return sameSubnetWithLocalNets(callerIP, nets);
}

std::string hmacHex(std::string_view key, std::string_view msg) { return crypto::hmacHex(key, msg); }

}  // namespace tb::authz
