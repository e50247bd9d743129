/*
 * Checks the rate limiter's window and cleanup boundaries with explicit monotonic time points, the
 * HMAC environment switch, and host extraction from peer addresses.
 */
#include "peer_http/layers.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace tb::peer {
namespace {

using std::chrono::seconds;

TEST(RateLimiter, FixedWindowEdges) {
  ipRateLimiter l(10, seconds(60));
  // Explicit time points make the boundaries exact and keep the real clock out of the test.
  auto t0 = MonoClock::time_point{} + seconds(1000);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.Allow("a", t0)) << i;
  EXPECT_FALSE(l.Allow("a", t0));
  EXPECT_TRUE(l.Allow("b", t0)) << "addresses are independent";
  // Exactly one window later still counts in the old window.
  EXPECT_FALSE(l.Allow("a", t0 + seconds(60)));
  // Later than that a fresh window opens, whatever was refused before.
  EXPECT_TRUE(l.Allow("a", t0 + seconds(60) + std::chrono::nanoseconds(1)));
  // The first request of the fresh window counted, so nine more fit before the limit.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(l.Allow("a", t0 + seconds(61)));
  EXPECT_FALSE(l.Allow("a", t0 + seconds(61)));
}

TEST(RateLimiter, CleanupKeepsBucketsUpToTwiceTheWindow) {
  ipRateLimiter l(10, seconds(60));
  auto t0 = MonoClock::time_point{} + seconds(1000);
  l.Allow("old", t0);
  l.Allow("edge", t0 + seconds(1));
  l.Cleanup(t0 + seconds(121));  // "old" began 121 s ago, "edge" exactly 120 s ago
  EXPECT_EQ(l.size(), 1u);
  l.Cleanup(t0 + seconds(121) + std::chrono::nanoseconds(1));
  EXPECT_EQ(l.size(), 0u);
}

TEST(HMACSwitch, OnlyTrueOrOneInAnyCase) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{nullptr, false}, {"true", true}, {"TrUe", true}, {"1", true}, {" true", false},
               {"true ", false}, {"yes", false}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    if (c.value) setenv("TB_RECOVER_HMAC_ENABLED", c.value, 1);
    else unsetenv("TB_RECOVER_HMAC_ENABLED");
    EXPECT_EQ(getHMACEnabled(), c.want) << (c.value ? c.value : "(unset)");
  }
  // Leaves the variable unset for later tests.
  unsetenv("TB_RECOVER_HMAC_ENABLED");
}

TEST(RemoteIP, HostPartWithoutBrackets) {
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {{"10.0.0.2:5000", "10.0.0.2"}, {"[fe80::1%veth0]:80", "fe80::1%veth0"}, {"[::1]:1", "::1"},
               {"no-port", "no-port"}};
  for (const auto& c : cases) {
    http::Request r;
    r.remoteAddr = c.addr;
    EXPECT_EQ(remoteIP(r), c.want);
  }
}

}  // namespace
}  // namespace tb::peer
