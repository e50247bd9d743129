/*
 * Tests validateScopeClaim against claims signed here with hmacHex, using an injected fixed clock
 * so the expiry limits are exact. The table changes one input at a time from a default that
 * passes. The second test checks a missing header, a repeated header and a different scope.
 */
#include <gtest/gtest.h>

#include "authz/locality.h"
#include "http/http.h"

namespace tb::authz {
namespace {

// Fixed time returned by every injected clock in this file; each expiry case is an offset from it.
constexpr int64_t kNow = 1'900'000'000;

TEST(HmacHex, KnownVector) {
  // RFC 4231 test case 2.
  EXPECT_EQ(hmacHex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(ScopeClaim, Table) {
  config::Config cfg;
  cfg.Hostname = "NAS-01";
  cfg.APIKey = "api-key";
  struct Case {
    const char* name;
    const char* target = "peer-7";
    const char* tier = "same_org";
    std::string expiry = std::to_string(kNow + 60);
    // The signed fields and key change only what the HMAC covers, while the headers still carry
    // the real target, tier and expiry, so any mismatch must fail the check.
    std::string signedHost = "NAS-01";   // what the issuer computed over
    std::string signedScope = "__recover__";
    std::string key = "api-key";
    bool capitals = false;
    bool want = true;
  };
  // Together these cases expect exact lower-case tiers, an expiry from now to now+3600 inclusive,
  // a leading plus accepted but not a space, the host name signed exactly as configured,
  // lower-case hex only and a non-empty target.
  const Case cases[] = {
      {.name = "same_org"},
      {.name = "same_site", .tier = "same_site"},
      {.name = "relay_recovery", .tier = "relay_recovery"},
      {.name = "tier case", .tier = "Same_Org", .want = false},
      {.name = "tier prefix", .tier = "relay", .want = false},
      {.name = "expiry now", .expiry = std::to_string(kNow)},
      {.name = "expiry now-1", .expiry = std::to_string(kNow - 1), .want = false},
      {.name = "expiry now+3600", .expiry = std::to_string(kNow + 3600)},
      {.name = "expiry now+3601", .expiry = std::to_string(kNow + 3601), .want = false},
      {.name = "expiry with plus", .expiry = "+" + std::to_string(kNow + 60)},
      {.name = "expiry with space", .expiry = " " + std::to_string(kNow + 60), .want = false},
      {.name = "expiry not a number", .expiry = "soon", .want = false},
      {.name = "expiry out of range", .expiry = "99999999999999999999", .want = false},
      {.name = "host name case", .signedHost = "nas-01", .want = false},
      {.name = "other scope", .signedScope = "installer.pkg", .want = false},
      {.name = "other key", .key = "other", .want = false},
      {.name = "capital hex", .capitals = true, .want = false},
      {.name = "empty target", .target = "", .want = false},
  };
  for (const auto& c : cases) {
    // The claim is the hex HMAC under the key over host|scope|target|tier|expiry; the first case
    // signs "NAS-01|__recover__|peer-7|same_org|1900000060" with "api-key".
    std::string claim = hmacHex(c.key, c.signedHost + "|" + c.signedScope + "|" + c.target + "|" + c.tier + "|" + c.expiry);
    if (c.capitals)
      for (char& ch : claim) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    http::Headers h;
    // The header names are spelled in four different cases, so every case also checks that lookup
    // ignores the case of the name.
    h.add("x-tb-scope-claim", claim);
    h.add("X-TB-Scope-Target", c.target);
    h.add("X-Tb-Scope-Tier", c.tier);
    h.add("X-TB-SCOPE-EXPIRY", c.expiry);
    // The scope passed here must equal signedScope for the claim to hold.
    EXPECT_EQ(validateScopeClaim(h, cfg, "__recover__", [] { return kNow; }), c.want) << c.name;
  }
}

TEST(ScopeClaim, MissingHeaderOrRepeatedHeaderUsesFirst) {
  config::Config cfg;
  cfg.Hostname = "NAS-01";
  cfg.APIKey = "k";
  const std::string expiry = std::to_string(kNow + 10);
  const std::string claim = hmacHex("k", "NAS-01|file.bin|t|same_site|" + expiry);
  auto now = [] { return kNow; };

  http::Headers h;
  h.add("X-TB-Scope-Claim", claim);
  h.add("X-TB-Scope-Target", "t");
  h.add("X-TB-Scope-Tier", "same_site");
  // Without the expiry header the claim fails even though it is correctly signed.
  EXPECT_FALSE(validateScopeClaim(h, cfg, "file.bin", now));
  h.add("X-TB-Scope-Expiry", expiry);
  EXPECT_TRUE(validateScopeClaim(h, cfg, "file.bin", now));
  // A second claim header of 64 zeros leaves the result unchanged, so the first value is the one
  // checked.
  h.add("X-TB-Scope-Claim", std::string(64, '0'));
  EXPECT_TRUE(validateScopeClaim(h, cfg, "file.bin", now));
  // The same headers fail for another scope, because the scope is part of the signed text.
  EXPECT_FALSE(validateScopeClaim(h, cfg, "other.bin", now));
}

}  // namespace
}  // namespace tb::authz
