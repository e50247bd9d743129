#include "base/net.h"

#include <net/if.h>

#include <gtest/gtest.h>

namespace tb::net {
namespace {

TEST(NetTest, ParseIPStrict) {
  struct Case {
    std::string in;
    // nullopt means parseIP must reject the input; otherwise this is the exact text str() must
    // render for the parsed address.
    std::optional<std::string> str;  // nullopt: rejected
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::1", "::1"},
      {"::", "::"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group is not compressed
      {"fe80::1:2", "fe80::1:2"},
      {"::ffff:192.168.1.1", "192.168.1.1"},              // IPv4-mapped: IPv4 form
      {"::ffff:c0a8:101", "192.168.1.1"},
      {"::1.2.3.4", "::102:304"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                  // the longest run is compressed
      {"1:0:0:2:3:0:0:4", "1::2:3:0:0:4"},                // the first of equal runs
      {"01.2.3.4", std::nullopt},
      {"1.2.3.04", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"127.1", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"::ffff:01.2.3.4", std::nullopt},
      {"[::1]", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"12345::1", std::nullopt},
      {"", std::nullopt},
      {"localhost", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ip = parseIP(c.in);
    // ASSERT rather than EXPECT: a parse/reject mismatch ends the test before *c.str or ip-> could
    // be read for a value that is absent.
    ASSERT_EQ(ip.has_value(), c.str.has_value()) << c.in;
    if (ip) {
      EXPECT_EQ(ip->str(), *c.str) << c.in;
    }
  }
}

TEST(NetTest, AddressClasses) {
  // Dereferences the result unconditionally, so every literal in this test must be one parseIP
  // accepts.
  auto ip = [](const char* s) { return *parseIP(s); };
  EXPECT_TRUE(ip("127.8.9.10").isLoopback());
  EXPECT_TRUE(ip("::1").isLoopback());
  EXPECT_TRUE(ip("::ffff:127.0.0.1").isLoopback());
  EXPECT_FALSE(ip("::2").isLoopback());
  EXPECT_FALSE(ip("128.0.0.1").isLoopback());
  EXPECT_TRUE(ip("0.0.0.0").isUnspecified());
  EXPECT_TRUE(ip("::").isUnspecified());
  EXPECT_TRUE(ip("169.254.3.4").isLinkLocalUnicast());
  EXPECT_TRUE(ip("fe80::1").isLinkLocalUnicast());
  // febf::1 still lies inside fe80::/10, while fec0::1 on the next line is just past its end.
  EXPECT_TRUE(ip("febf::1").isLinkLocalUnicast());
  EXPECT_FALSE(ip("fec0::1").isLinkLocalUnicast());
  EXPECT_TRUE(ip("224.0.0.1").isMulticast());
  EXPECT_TRUE(ip("ff02::1").isMulticast());
  EXPECT_EQ(ip("10.1.2.3").to4(), (std::array<uint8_t, 4>{10, 1, 2, 3}));
  EXPECT_FALSE(ip("2001:db8::1").to4());
  // Equal because an IPv4 address and its ::ffff: mapped form are stored as the same 16 bytes.
  EXPECT_EQ(ip("::ffff:10.1.2.3"), ip("10.1.2.3"));
}

TEST(NetTest, InterfacesIncludeLoopback) {
  auto addrs = interfaceAddrs();
  // The streamed message is evaluated only when the assertion fails, so error() is read only on a
  // failed result.
  ASSERT_TRUE(addrs) << addrs.error().message;
  bool found = false;
  for (const auto& a : *addrs)
    if (a.isV4 && a.ip.str() == "127.0.0.1" && a.prefixLen == 8) found = true;
  EXPECT_TRUE(found);

  auto lo = interfaceByName("lo");
  ASSERT_TRUE(lo) << lo.error().message;
  EXPECT_EQ(lo->name, "lo");
  EXPECT_GT(lo->index, 0);
  EXPECT_TRUE(lo->flags & IFF_LOOPBACK);
  EXPECT_TRUE(lo->flags & IFF_UP);
  bool v4 = false;
  for (const auto& a : lo->addrs)
    if (a.isV4 && a.ip.str() == "127.0.0.1" && a.prefixLen == 8) v4 = true;
  EXPECT_TRUE(v4);

  // A name that must not exist on the test host; the error text has to match exactly.
  auto missing = interfaceByName("tb-nope0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "route ip+net: no such network interface");
  // An empty name must also fail; its message is not checked.
  EXPECT_FALSE(interfaceByName(""));
}

// Brackets may only wrap the whole host, a zone inside them is kept verbatim, host or port may be
// empty, and unbracketed text with more than one colon is rejected.
TEST(NetTest, SplitHostPort) {
  using P = std::pair<std::string, std::string>;
  struct Case {
    std::string in;
    std::optional<P> want;
  } cases[] = {
      {"127.0.0.1:47778", P{"127.0.0.1", "47778"}},
      {"[::1]:80", P{"::1", "80"}},
      {"[fe80::1%eth0]:80", P{"fe80::1%eth0", "80"}},
      {"host:", P{"host", ""}},
      {":80", P{"", "80"}},
      {"[]:80", P{"", "80"}},
      {"host", std::nullopt},
      {"::1", std::nullopt},
      {"a:b:c", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]80", std::nullopt},
      {"[::1]:80:90", std::nullopt},
      {"[::1:80", std::nullopt},
      {"a[b]:80", std::nullopt},
      {"[a]]:80", std::nullopt},
      {"[[a]:80", std::nullopt},
      {"", std::nullopt},
  };
  // Comparing the optional pairs checks presence and both strings in one expectation.
  for (const auto& c : cases) EXPECT_EQ(splitHostPort(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tb::net
