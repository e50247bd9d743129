/*
 * Tests the site-relay lease and manifest loaders by writing JSON under site-relay/ in a scratch
 * installation directory and checking what is accepted at the fixed clock kNow. A lease needs
 * enabled true and an expiry after kNow. A decoding failure reports its own error, not the
 * inactive message. Manifest cases cover id validation, the case of the requested id against the
 * recorded one, expiry, the chunk count and digest shapes. The pattern and canonical-string tests
 * call pure functions directly.
 */
#include "distribution/site_relay.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/json.h"
#include "config/slots.h"
#include "distribution/test_support.h"

namespace tb::dist {
namespace {

using testing::ScratchInstallDir;

constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z
constexpr std::string_view kID = "3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f";
const std::string kDigest(64, 'a');

// The defaults load successfully: chunk_count matches the two chunk digests and expires_at is one
// minute past kNow. Each case starts over with m = {} and changes one field.
struct ManifestSpec {
  std::string uuid{kID};
  std::string content = std::string(64, 'c');
  int64_t count = 2;
  std::vector<std::string> chunks{std::string(64, '0'), std::string(64, '1')};
  int64_t expires = kNow + 60;
  std::string cachedAt = "2027-01-15T07:00:00Z";

  // Writes the fields under their on-disk key names; chunk_sha256 goes out through stringList, and
  // the other fields as single values.
  std::string json() const {
    json::Writer w;
    w.beginObject().key("artifact_uuid").value(uuid).key("content_sha256").value(content);
    w.key("chunk_count").value(count).key("chunk_sha256").stringList(chunks);
    w.key("expires_at").value(expires).key("cached_at").value(cachedAt).endObject();
    return w.take();
  }
};

// Identifiers must be hyphenated hex in either case. A missing or replaced hyphen, a trailing
// newline, a non-hex digit, a path-like string or one extra character is rejected. Digests must be
// exactly 64 hex characters in either case.
TEST(SiteRelayPatterns, IdentifierAndDigest) {
  EXPECT_TRUE(isArtifactIdentifier(kID));
  EXPECT_TRUE(isArtifactIdentifier("3F2A9C1E-7B4D-4E8A-9C2F-1A2B3C4D5E6F"));
  for (std::string_view bad : {"", "3f2a9c1e7b4d4e8a9c2f1a2b3c4d5e6f", "3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f\n",
                               "3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6g", "../../../../etc/passwd-aaaaaaaaaaaaaaaa",
                               "3f2a9c1e-7b4d-4e8a-9c2f_1a2b3c4d5e6f", "3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f0"})
    EXPECT_FALSE(isArtifactIdentifier(bad)) << bad;
  EXPECT_TRUE(isHexDigest(kDigest));
  EXPECT_TRUE(isHexDigest(std::string(64, 'F')));
  EXPECT_FALSE(isHexDigest(std::string(63, 'a')));
  EXPECT_FALSE(isHexDigest(std::string(65, 'a')));
  EXPECT_FALSE(isHexDigest(std::string(63, 'a') + "g"));
}

TEST(SiteRelayLease, ActiveOnlyWhenEnabledAndUnexpired) {
  ScratchInstallDir d;
  auto lease = loadRecoverSiteRelayConfig(kNow);  // no site-relay directory at all
  ASSERT_FALSE(lease);
  // A missing file is reported through sysErrno as ENOENT, not as an inactive lease.
  EXPECT_EQ(lease.error().sysErrno, ENOENT);

  struct Case {
    std::string json;
    bool active;
  } cases[] = {
      {R"({"enabled":true,"lease_expires_at":"2027-01-15T08:00:01Z","lease_uuid":"L","site_id":7})", true},
      {R"({"ENABLED":true,"Lease_Expires_At":"2027-01-15T09:00:00+01:00"})", false},  // equal to now
      {R"({"enabled":true,"lease_expires_at":"2027-01-15T07:59:59Z"})", false},        // one second ago
      {R"({"enabled":true,"lease_expires_at":"tomorrow"})", false},
      {R"({"enabled":false,"lease_expires_at":"2027-01-16T00:00:00Z"})", false},
      {R"({"lease_expires_at":"2027-01-16T00:00:00Z"})", false},
  };
  // Every case overwrites the same file. Only the first case, whose expiry is one second after
  // kNow, must load. Each inactive case that fails must fail with the inactive message.
  for (const auto& c : cases) {
    d.write("site-relay/config.json", c.json);
    auto r = loadRecoverSiteRelayConfig(kNow);
    EXPECT_EQ(r.has_value(), c.active) << c.json;
    if (!c.active && !r) {
      EXPECT_EQ(r.error().message, "site relay lease inactive") << c.json;
    }
  }
  // A valid lease exposes its decoded fields; site_id comes back as SiteID.
  d.write("site-relay/config.json", R"({"enabled":true,"lease_expires_at":"2027-01-16T00:00:00Z","site_id":7})");
  auto ok = loadRecoverSiteRelayConfig(kNow);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->SiteID, 7);

  // A wrongly typed enabled value and truncated JSON are decoding failures, kept distinct from an
  // inactive lease.
  for (std::string_view bad : {R"({"enabled":"yes","lease_expires_at":"2027-01-16T00:00:00Z"})", "{"}) {
    d.write("site-relay/config.json", bad);
    auto r = loadRecoverSiteRelayConfig(kNow);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message, "site relay lease inactive") << bad;  // the decoding error itself
  }
}

TEST(SiteRelayLease, DirectoryComesFromTheSlot) {
  ScratchInstallDir d;
  d.write("elsewhere/config.json", R"({"enabled":true,"lease_expires_at":"2027-01-16T00:00:00Z"})");
  // The loader takes its directory from slots().siteRelayDirFn, so a replacement points it at a
  // folder with no site-relay prefix. Restoring the saved function makes the same call fail,
  // because site-relay/config.json was never written.
  auto saved = slots().siteRelayDirFn;
  slots().siteRelayDirFn = [&] { return d / "elsewhere"; };
  EXPECT_TRUE(loadRecoverSiteRelayConfig(kNow));
  slots().siteRelayDirFn = saved;
  EXPECT_FALSE(loadRecoverSiteRelayConfig(kNow));
}

TEST(SiteRelayManifest, ServableArtifacts) {
  ScratchInstallDir d;
  // Every successful load must return this directory, named by kID in lower case, as the pair's
  // second member.
  const std::string dir = d / ("site-relay/chunks/" + std::string(kID));
  EXPECT_EQ(loadRecoverSiteRelayManifest(kID, kNow).error().sysErrno, ENOENT);
  // An id that fails the pattern check gets its own message rather than ENOENT, so a relative path
  // is never looked up.
  EXPECT_EQ(loadRecoverSiteRelayManifest("../chunks", kNow).error().message, "invalid artifact id");

  auto write = [&](const ManifestSpec& m) { d.write("site-relay/chunks/" + std::string(kID) + "/manifest.json", m.json()); };
  // Writes m, loads it for id, then expects either success with the chunk directory and the chunk
  // list, or exactly wantErr.
  auto check = [&](const ManifestSpec& m, std::string_view id, std::string_view wantErr) {
    write(m);
    auto r = loadRecoverSiteRelayManifest(id, kNow);
    if (wantErr.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->second, dir);
      EXPECT_EQ(r->first.ChunkSHA256, m.chunks);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, wantErr);
    }
  };
  constexpr std::string_view kInactive = "artifact manifest inactive";
  constexpr std::string_view kIntegrity = "artifact manifest integrity metadata invalid";
  std::string upperID(kID);
  for (auto& c : upperID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  ManifestSpec m;
  check(m, kID, "");
  check(m, upperID, kInactive);  // same directory, but the recorded id differs in case
  ManifestSpec upper;
  upper.uuid = upperID;
  check(upper, upperID, "");  // upper-case id served from the lower-case directory
  // A manifest whose expires_at equals kNow is still served; one second earlier it is inactive.
  m.expires = kNow;
  check(m, kID, "");
  m.expires = kNow - 1;
  check(m, kID, kInactive);
  m = {};
  // chunk_count must equal the number of digests, and an empty chunk list with a zero count is
  // inactive.
  m.count = 3;
  check(m, kID, kInactive);
  m = {};
  m.count = 0;
  m.chunks = {};
  check(m, kID, kInactive);
  m = {};
  m.cachedAt = "";
  check(m, kID, kInactive);
  m = {};
  // content_sha256 accepts upper-case hex but must be 64 characters long.
  m.content = std::string(64, 'C');
  check(m, kID, "");
  m.content = std::string(63, 'c');
  check(m, kID, kInactive);
  m = {};
  // A malformed chunk digest gives the integrity error rather than the inactive one.
  m.chunks[1] = std::string(63, '1');
  check(m, kID, kIntegrity);
  m.chunks[1] = std::string(63, '1') + "g";
  check(m, kID, kIntegrity);

  // A string chunk_count is a decoding error, distinct from the inactive message.
  d.write("site-relay/chunks/" + std::string(kID) + "/manifest.json", R"({"chunk_count":"2"})");
  auto r = loadRecoverSiteRelayManifest(kID, kNow);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message, kInactive);
}

// Fields are joined with '|' without escaping, so a '|' inside a field survives as is. The sixth
// argument is lower-cased and placed before the fifth, and the last integer comes at the end.
TEST(SiteRelayCanonical, FieldsInOrderDigestLowered) {
  EXPECT_EQ(siteRelayTransferCanonical("T", "A", "Host", "peer|x", 12, "ABcd", -5), "T|A|Host|peer|x|abcd|12|-5");
}

}  // namespace
}  // namespace tb::dist
