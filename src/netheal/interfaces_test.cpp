/*
 * Table-driven checks of the APIPA candidate filter, the APIPA test, the routable-IPv4 test, and
 * this platform's empty interface listing and refused renewal. itf() builds an interface state
 * that defaults to link up and DHCP on.
 */
#include <gtest/gtest.h>

#include "netheal/network_recovery.h"

namespace tb::netheal {
namespace {

networkInterfaceState itf(std::string alias, std::vector<std::string> ipv4, bool up = true, bool dhcp = true) {
  networkInterfaceState s;
  s.Alias = std::move(alias);
  s.LinkUp = up;
  s.DHCPEnabled = dhcp;
  s.IPv4 = std::move(ipv4);
  return s;
}

TEST(APIPACandidates, SingleInterfaceCases) {
  struct Case {
    const char* name;
    networkInterfaceState in;
    bool candidate;
  };
  // "ipv6 link-local" and "not an address" show that one non-APIPA entry rules out the interface.
  // "prefix text ignored" shows that anything after the slash is dropped without being parsed.
  const Case cases[] = {
      {"apipa only", itf("eth0", {"169.254.10.20/16"}), true},
      {"apipa plus private", itf("eth0", {"169.254.10.20/16", "192.168.1.5/24"}), false},
      {"no addresses", itf("eth0", {}), false},
      {"blank alias", itf(" \t ", {"169.254.10.20/16"}), false},
      {"link down", itf("eth0", {"169.254.10.20/16"}, false, true), false},
      {"dhcp off", itf("eth0", {"169.254.10.20/16"}, true, false), false},
      {"blanks around address", itf("eth0", {" 169.254.3.4 /16"}), true},
      {"ipv4-mapped", itf("eth0", {"::ffff:169.254.3.4"}), true},
      {"ipv6 link-local", itf("eth0", {"169.254.3.4", "fe80::1"}), false},
      {"not an address", itf("eth0", {"169.254.3.4", "bogus"}), false},
      {"zone suffix", itf("eth0", {"fe80::1%eth0"}), false},
      {"prefix text ignored", itf("eth0", {"169.254.3.4/xyz"}), true},
  };
  for (const auto& c : cases) {
    auto out = apipaDHCPCandidates({c.in});
    EXPECT_EQ(out.size(), c.candidate ? 1u : 0u) << c.name;
  }
}

TEST(APIPACandidates, KeepsInputOrderAndIgnoresGateways) {
  auto a = itf("wlan0", {"169.254.1.1/16"});
  a.Gateways = {"192.168.1.1"};
  auto b = itf("eth1", {"10.0.0.1/8"});
  auto c = itf("eth0", {"169.254.2.2/16"});
  // eth1 has a routable address and drops out. wlan0 and eth0 remain in input order, with Gateways
  // copied unchanged.
  auto out = apipaDHCPCandidates({a, b, c});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Alias, "wlan0");
  EXPECT_EQ(out[0].Gateways, std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(out[1].Alias, "eth0");
}

TEST(IsAPIPA, Addresses) {
  EXPECT_FALSE(isAPIPA(std::nullopt));
  EXPECT_TRUE(isAPIPA(net::parseIP("169.254.0.1")));
  EXPECT_TRUE(isAPIPA(net::parseIP("::ffff:169.254.255.255")));
  EXPECT_FALSE(isAPIPA(net::parseIP("169.253.0.1")));
  EXPECT_FALSE(isAPIPA(net::parseIP("fe80::1")));
}

TEST(HasRoutableIPv4, Lists) {
  struct Case {
    std::vector<std::string> in;
    bool want;
  };
  const Case cases[] = {
      {{"10.0.0.5/8"}, true},
      {{"169.254.1.1/16"}, false},
      {{"127.0.0.1"}, false},
      {{"0.0.0.0"}, false},
      {{"2001:db8::1"}, false},
      {{}, false},
      {{"169.254.1.1", "10.1.2.3/abc"}, true},
      {{"garbage", "192.168.0.1"}, true},
      {{"::ffff:8.8.8.8"}, true},
      {{"::ffff:127.0.0.1", "::"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasRoutableIPv4(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

// Listing succeeds but is empty, and renewal fails with a fixed message whatever alias it is
// given.
TEST(PlatformOperations, ReportNothingAndRefuseRenewal) {
  auto list = inspectNetworkInterfaces();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  auto st = renewDHCPLease("eth0");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "DHCP self-heal is unsupported on this operating system");
}

}  // namespace
}  // namespace tb::netheal
