/*
 * Table tests for the IPv4 same-subnet check against given networks. They are followed by
 * host-dependent checks through sameSubnet that rely only on loopback entries being dropped and on
 * parse failures.
 */
#include "authz/locality.h"

#include <gtest/gtest.h>

namespace tb::authz {
namespace {

std::optional<net::IPNet> v4net(const char* ip, int prefix) {
  // true marks an IPv4 entry, so ipv4Prefix clamps its prefix instead of subtracting 96.
  return net::IPNet{*net::parseIP(ip), prefix, true};
}
std::optional<net::IPNet> v6net(const char* ip, int prefix) {
  return net::IPNet{*net::parseIP(ip), prefix, false};
}

TEST(SameSubnetWithLocalNets, Table) {
  struct Case {
    const char* caller;
    std::vector<std::optional<net::IPNet>> nets;
    bool want;
  };
  // Callers that parse, mapped ones included, are compared in IPv4 bits. Padded, zero-padded,
  // zoned, empty or plain IPv6 callers fail before any network is looked at.
  const Case cases[] = {
      {"192.168.1.77", {v4net("192.168.1.20", 24)}, true},
      {"192.168.1.77", {v4net("192.168.1.20", 26)}, false},
      {"192.168.1.63", {v4net("192.168.1.20", 26)}, true},
      {"::ffff:192.168.1.77", {v4net("192.168.1.20", 24)}, true},
      {"169.254.10.1", {v4net("169.254.200.7", 16)}, true},  // both on link-local fallback
      {"10.1.2.3", {v4net("192.168.1.20", 0)}, true},
      {"10.1.2.3", {v4net("10.1.2.3", 32)}, true},
      {"10.1.2.4", {v4net("10.1.2.3", 32)}, false},
      {"10.1.2.3", {std::nullopt, v6net("2001:db8::1", 64), v4net("10.0.0.1", 8)}, true},
      {"2001:db8::5", {v6net("2001:db8::1", 64)}, false},    // IPv6 callers are never local
      {"::1", {v6net("::1", 128)}, false},
      {"fe80::1%eth0", {v4net("192.168.1.20", 24)}, false},  // zone: does not parse
      {" 192.168.1.77", {v4net("192.168.1.20", 24)}, false},
      {"192.168.001.77", {v4net("192.168.1.20", 24)}, false},
      {"", {v4net("192.168.1.20", 24)}, false},
      {"192.168.1.77", {}, false},
      {"192.168.1.77", {v6net("::ffff:192.168.1.20", 120)}, true},  // mapped entry, /24 in IPv4 bits
      {"192.168.1.77", {v6net("::ffff:192.168.1.20", 64)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameSubnetWithLocalNets(c.caller, c.nets), c.want) << c.caller;
}

TEST(SameSubnet, LoopbackAndGarbageAreNotLocal) {
  // False because loopback interface entries are dropped before any comparison.
  EXPECT_FALSE(sameSubnet("127.0.0.1"));
  EXPECT_FALSE(sameSubnet("::ffff:127.0.0.1"));
  EXPECT_FALSE(sameSubnet("not an address"));
}

}  // namespace
}  // namespace tb::authz
