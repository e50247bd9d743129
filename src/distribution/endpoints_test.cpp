// Both endpoints behind a real server on loopback. A loopback caller is never on
// the local subnet, so installer requests carry a scope claim.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "distribution/installer_cache.h"
#include "distribution/site_relay.h"
#include "distribution/test_support.h"
#include "peer_http/layers.h"

namespace tb::dist {
namespace {

using testing::Client;
using testing::HeaderList;
using testing::Response;
using testing::ScratchInstallDir;

// The fixed clock value given to both handlers through now_. Timestamp windows, grant expiries and
// the hourly budget are all measured from it.
constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z
// Only APIKey and Hostname are set. The key signs every HMAC, and the host name is the first field
// of every signed message.
const config::Config kCfg = [] {
  config::Config c;
  c.APIKey = "k3y";
  c.Hostname = "relay-01";
  return c;
}();

// Collects log output for the rate-limit test. The mutex is needed because the server thread
// writes the lines.
std::mutex logMu;
std::vector<std::string> logLines;
void captureLog(std::string_view line) {
  std::lock_guard l(logMu);
  logLines.emplace_back(line);
}

// Runs a real server on an ephemeral loopback port. Both handlers read time from now_, so a test
// moves the clock by storing into it. Only the site-relay route is wrapped in the per-address
// rate-limit middleware.
class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<http::Router>();
    // now_ is atomic because this clock runs on the server thread while the test thread may change
    // it.
    auto clock = [this] { return now_.load(); };
    router->handle("/cached-installer/", handleCachedInstaller(kCfg, clock));
    router->handle("/site-relay/artifacts/", siteRelayRateLimitMiddleware(handleSiteRelayArtifact(kCfg, clock)));
    server_ = std::make_unique<http::Server>(router);
    // Port 0 lets the OS choose a free port; boundPort reads back the one chosen.
    auto fd = http::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(fd);
    port_ = http::boundPort(*fd);
    thread_ = std::thread([this, fd = *fd] { (void)server_->serve(fd); });
  }
  // The server is closed first, so serve() on the server thread can return before join() waits for
  // it.
  void TearDown() override {
    server_->close();
    thread_.join();
  }

  // Each call opens a new Client. The source address lets a test appear to come from different
  // loopback addresses, which matters for the per-address and host-wide budgets.
  Response get(const std::string& target, const HeaderList& h = {}, const std::string& source = "127.0.0.1",
               const std::string& method = "GET") {
    Client c(port_, source);
    return c.request(method, target, h);
  }

  ScratchInstallDir dir_;
  std::atomic<int64_t> now_{kNow};
  int port_ = 0;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// Error bodies are plain text ending in a newline. They are compared with == so a large mismatched
// body is not printed in full; only the first 200 bytes are shown.
void expectError(const Response& r, int status, std::string_view msg) {
  EXPECT_EQ(r.status, status) << r.body.substr(0, 200);
  EXPECT_TRUE(r.body == std::string(msg) + "\n") << r.body.substr(0, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
}

// ---- cached installers ------------------------------------------------------

class CachedInstaller : public Endpoints {
 protected:
  // The manifest lists three names. agent-linux-amd64.deb has a digest and size that do not match
  // its file, empty-digest.deb has an empty digest, and gone.deb has no file. Cached files are
  // stored as cache/<name>.<cached_version>.bin.
  void SetUp() override {
    Endpoints::SetUp();
    payload_ = std::string(300'000, 'x') + "end";
    dir_.write("cache/manifest.json",
               R"({"cached_version":"4.2.0","platforms":{"agent-linux-amd64.deb":{"sha256":"feedface","size":1},)"
               R"("empty-digest.deb":{"sha256":""},"gone.deb":{"sha256":"aa"}}})");
    dir_.write("cache/agent-linux-amd64.deb.4.2.0.bin", payload_);
    dir_.write("cache/empty-digest.deb.4.2.0.bin", "x");
  }

  // The claim is an HMAC over host|scope|target|tier|expiry, with the expiry 600 s after now. The
  // scope is the file name being fetched.
  static HeaderList claimFor(std::string_view scope, int64_t now) {
    std::string expiry = std::to_string(now + 600);
    std::string msg = kCfg.Hostname + "|" + std::string(scope) + "|peer-7|same_site|" + expiry;
    return {{"X-TB-Scope-Claim", crypto::hmacHex(kCfg.APIKey, msg)},
            {"X-TB-Scope-Target", "peer-7"},
            {"X-TB-Scope-Tier", "same_site"},
            {"X-TB-Scope-Expiry", expiry}};
  }
  // Claim for the name, plus the request signature over the plain decimal
  // timestamp; tsText is what goes on the wire.
  HeaderList signedFor(const std::string& name, int64_t ts, std::string tsText = "") const {
    // Headers 0 to 3 are the claim, 4 is the timestamp and 5 the signature. Tests patch entries by
    // these indexes. The signature always covers the plain decimal ts, even when tsText differs
    // from it.
    HeaderList h = claimFor(name, now_);
    if (tsText.empty()) tsText = std::to_string(ts);
    h.emplace_back("X-TB-Timestamp", tsText);
    h.emplace_back("X-TB-Signature", crypto::hmacHex(kCfg.APIKey, kCfg.Hostname + "|" + std::to_string(ts) + "|" + name));
    return h;
  }
  Response fetch(const std::string& name, const HeaderList& h) { return get("/cached-installer/" + name, h); }
  // Reads the persisted count of admitted installer requests in the hour ending at now_.
  int recorded() { return peerCacheAttemptsLastHour(now_).value(); }

  std::string payload_;
};

TEST_F(CachedInstaller, ServesTheFileWithItsHeaders) {
  auto r = fetch("agent-linux-amd64.deb", signedFor("agent-linux-amd64.deb", kNow));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body == payload_);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(payload_.size()));
  // The served bytes are not rehashed: the digest header and the size both come from the manifest,
  // while Content-Length is the file's real size.
  EXPECT_EQ(r.header("X-TB-SHA256"), "feedface");  // the manifest's value, not the file's digest
  EXPECT_EQ(r.header("X-TB-Cached-Version"), "4.2.0");
  EXPECT_EQ(recorded(), 1);
}

// The name is checked before the method and the claim. An empty name, a slash or backslash (even
// percent-encoded) and ".." anywhere in the name all give 400.
TEST_F(CachedInstaller, BadFileNames) {
  for (std::string target : {"/cached-installer/", "/cached-installer/a/b", "/cached-installer/a%2Fb",
                             "/cached-installer/a%5Cb", "/cached-installer/a..b", "/cached-installer/..deb"})
    expectError(get(target), 400, "bad filename");
  // Single dots pass the name check and fail later on the missing claim.
  expectError(fetch("a.b.c", {}), 403, "caller not on local subnet and no valid scope claim");
  // Requests refused by the name or claim checks are not counted against the budget.
  EXPECT_EQ(recorded(), 0);
}

// The method match is case-sensitive, so "get" is refused. For HEAD only the status is checked,
// since that response carries no body.
TEST_F(CachedInstaller, MethodOtherThanGet) {
  for (std::string m : {"POST", "PUT", "get"}) expectError(get("/cached-installer/x", {}, "127.0.0.1", m), 405, "method not allowed");
  auto head = get("/cached-installer/x", {}, "127.0.0.1", "HEAD");
  EXPECT_EQ(head.status, 405);
}

// The request signature stays valid for the file, but the claim headers at 0 to 3 are replaced
// with a claim for another file. The refusal therefore comes from the claim alone. noClaim drops
// those four headers entirely.
TEST_F(CachedInstaller, ScopeClaimMustNameTheFile) {
  const std::string name = "agent-linux-amd64.deb";
  HeaderList h = signedFor(name, kNow);
  HeaderList other = claimFor("other.deb", kNow);
  for (size_t i = 0; i < other.size(); i++) h[i] = other[i];
  expectError(fetch(name, h), 403, "caller not on local subnet and no valid scope claim");
  HeaderList noClaim(h.begin() + 4, h.end());
  expectError(fetch(name, noClaim), 403, "caller not on local subnet and no valid scope claim");
  EXPECT_EQ(fetch(name, signedFor(name, kNow)).status, 200);
}

TEST_F(CachedInstaller, TimestampAndSignature) {
  const std::string name = "agent-linux-amd64.deb";
  auto withTs = [&](std::string tsText) {
    HeaderList h = signedFor(name, kNow);
    h[4].second = tsText;
    return h;
  };
  // With no timestamp header at all, the error is "bad timestamp".
  expectError(fetch(name, HeaderList(claimFor(name, kNow))), 400, "bad timestamp");
  // The timestamp must be a whole decimal integer that fits in int64_t. The last entry overflows,
  // so it is a parse error rather than a window error.
  for (std::string bad : {"abc", "1800000000 x", "1800000000.0", "", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    expectError(fetch(name, withTs(bad)), 400, "bad timestamp");
  }
  for (int64_t off : {-301, 301}) expectError(fetch(name, signedFor(name, kNow + off)), 400, "timestamp outside ±300s window");
  // The minimum int64_t parses, so it fails at the window check instead.
  expectError(fetch(name, withTs("-9223372036854775808")), 400, "timestamp outside ±300s window");
  // The ±300 s window is inclusive at both ends.
  for (int64_t off : {-300, 300}) EXPECT_EQ(fetch(name, signedFor(name, kNow + off)).status, 200) << off;
  // Sent with a sign or leading zeros, signed in plain decimal form.
  EXPECT_EQ(fetch(name, signedFor(name, kNow, "+1800000000")).status, 200);
  EXPECT_EQ(fetch(name, signedFor(name, kNow, "0001800000000")).status, 200);
  // Signed over the text as sent instead: refused.
  HeaderList raw = withTs("+1800000000");
  raw[5].second = crypto::hmacHex(kCfg.APIKey, kCfg.Hostname + "|+1800000000|" + name);
  expectError(fetch(name, raw), 403, "signature mismatch");

  HeaderList upper = signedFor(name, kNow);
  for (auto& c : upper[5].second) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Signature hex is compared case-sensitively here: the upper-case copy of a valid signature is
  // refused.
  expectError(fetch(name, upper), 403, "signature mismatch");
  HeaderList wrongKey = signedFor(name, kNow);
  wrongKey[5].second = crypto::hmacHex("other", kCfg.Hostname + "|1800000000|" + name);
  expectError(fetch(name, wrongKey), 403, "signature mismatch");
  // Only the four 200 responses were counted. Timestamp and signature refusals happen before the
  // budget.
  EXPECT_EQ(recorded(), 4);
}

TEST_F(CachedInstaller, MissingPieces) {
  // A name absent from the manifest and a name with an empty digest give the same 404.
  expectError(fetch("nope.deb", signedFor("nope.deb", kNow)), 404, "filename not in cache manifest");
  expectError(fetch("empty-digest.deb", signedFor("empty-digest.deb", kNow)), 404, "filename not in cache manifest");
  expectError(fetch("gone.deb", signedFor("gone.deb", kNow)), 404, "cached file missing");
  ::mkdir((dir_ / "cache/gone.deb.4.2.0.bin").c_str(), 0755);
  expectError(fetch("gone.deb", signedFor("gone.deb", kNow)), 404, "cached file missing");
  // An unparseable manifest reads as no cache at all.
  dir_.write("cache/manifest.json", "{not json");
  expectError(fetch("gone.deb", signedFor("gone.deb", kNow)), 404, "no installer cache");
  EXPECT_EQ(recorded(), 5);  // admitted requests count whatever happens next
}

TEST_F(CachedInstaller, HourlyBudgetIsHostWide) {
  const std::string name = "agent-linux-amd64.deb";
  HeaderList badSig = signedFor(name, kNow);
  badSig[5].second = std::string(64, '0');
  for (int i = 0; i < 10; i++) {
    expectError(fetch(name, badSig), 403, "signature mismatch");  // refused before the budget: not counted
    auto r = (i % 2) ? fetch("nope.deb", signedFor("nope.deb", kNow)) : get("/cached-installer/" + name, signedFor(name, kNow), "127.0.0." + std::to_string(2 + i));
    EXPECT_NE(r.status, 429) << i;
  }
  auto r = get("/cached-installer/" + name, signedFor(name, kNow), "127.0.0.99");
  EXPECT_EQ(r.status, 429);
  // The refusal body is JSON even though Content-Type says plain text.
  EXPECT_EQ(r.body, "{\"error\":\"rate limit exceeded (10/hour)\",\"ok\":false}\n");
  EXPECT_EQ(r.header("Retry-After"), "3600");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.hasHeader("X-Content-Type-Options"));
  EXPECT_EQ(recorded(), 10);  // refusals are not recorded

  now_ = kNow + 3600;  // the first ten are exactly one hour old: still counted
  EXPECT_EQ(fetch(name, signedFor(name, kNow + 3600)).status, 429);
  // One second later all ten fall outside the hour and the request passes.
  now_ = kNow + 3601;
  EXPECT_EQ(fetch(name, signedFor(name, kNow + 3601)).status, 200);
}

// ---- site relay chunks --------------------------------------------------------

constexpr std::string_view kID = "3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f";
// A transfer ID in UUID form; the grant tests show that a non-UUID transfer is refused.
constexpr std::string_view kTransfer = "0b7e6c52-1d3a-4f5e-8a9b-c0d1e2f3a4b5";

class SiteRelay : public Endpoints {
 protected:
  // Sets up a relay config whose lease is still valid at kNow, and eight chunk files. Chunk i is
  // 1000+i bytes of the letter 'a'+i, named by its index zero-padded to eight digits. The manifest
  // records each chunk's SHA-256, the count and an expiry one hour after kNow.
  void SetUp() override {
    Endpoints::SetUp();
    dir_.write("site-relay/config.json", R"({"enabled":true,"lease_expires_at":"2027-01-15T09:00:00Z"})");
    std::vector<std::string> digests;
    for (int i = 0; i < kChunks; i++) {
      chunks_.push_back(std::string(1000 + i, static_cast<char>('a' + i)));
      char name[32];
      std::snprintf(name, sizeof name, "%08d.chunk", i);
      dir_.write(chunkDir() + "/" + name, chunks_.back());
      digests.push_back(crypto::sha256Hex(chunks_.back()));
    }
    digests[0] = toUpper(digests[0]);  // compared without regard to case, echoed as recorded
    json::Writer w;
    w.beginObject().key("artifact_uuid").value(kID).key("content_sha256").value(content_);
    w.key("chunk_count").value(kChunks).key("chunk_sha256").stringList(digests);
    w.key("expires_at").value(kNow + 3600).key("cached_at").value("x").endObject();
    dir_.write(chunkDir() + "/manifest.json", w.str());
    digests_ = digests;
  }

  static std::string toUpper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  static std::string chunkDir() { return "site-relay/chunks/" + std::string(kID); }

  // The defaults describe a valid grant. An empty sha means content_.
  struct Grant {
    std::string transfer{kTransfer};
    std::string artifact{kID};
    std::string target = "peer-9";
    std::string sha;
    int64_t count = kChunks;
    int64_t expiry = kNow + 3600;
  };
  // Signature for (timestamp, index) and a grant; every field can be altered
  // after the fact to build a refusal.
  HeaderList proofs(int64_t index, int64_t ts = kNow) const { return proofs(index, ts, Grant{}); }
  // Builds two HMACs. The request signature covers host|ts|artifact|index. The grant covers
  // transfer|artifact|host|target|sha|count|expiry, hex-encoded from the raw MAC. Tests refer to
  // headers by index: 0 timestamp, 1 signature, 3 target, 4 artifact digest, 7 grant.
  HeaderList proofs(int64_t index, int64_t ts, Grant g) const {
    if (g.sha.empty()) g.sha = content_;
    std::string msg = kCfg.Hostname + "|" + std::to_string(ts) + "|" + g.artifact + "|" + std::to_string(index);
    std::string canonical = g.transfer + "|" + g.artifact + "|" + kCfg.Hostname + "|" + g.target + "|" +
                            g.sha + "|" + std::to_string(g.count) + "|" + std::to_string(g.expiry);
    return {{"X-TB-Timestamp", std::to_string(ts)},
            {"X-TB-Signature", crypto::hmacHex(kCfg.APIKey, msg)},
            {"X-TB-Transfer-ID", g.transfer},
            {"X-TB-Target", g.target},
            {"X-TB-Artifact-SHA256", g.sha},
            {"X-TB-Chunk-Count", std::to_string(g.count)},
            {"X-TB-Grant-Expiry", std::to_string(g.expiry)},
            {"X-TB-Transfer-Grant", hexEncode(crypto::hmacSha256(kCfg.APIKey, canonical))}};
  }
  // The index is passed as text so malformed indexes can be sent unchanged.
  static std::string chunkPath(std::string_view index) {
    return "/site-relay/artifacts/" + std::string(kID) + "/chunks/" + std::string(index);
  }

  static constexpr int kChunks = 8;
  // This is not the digest of the chunks. It is only checked against the grant and the manifest,
  // and echoed back.
  std::string content_ = std::string(64, 'e');
  std::vector<std::string> chunks_;
  std::vector<std::string> digests_;
};

// Covers chunk 0, whose recorded digest is upper-case, and the last chunk. Then one grant is
// reused three times on a single connection.
TEST_F(SiteRelay, ServesAVerifiedChunk) {
  for (int i : {0, 7}) {
    auto r = get(chunkPath(std::to_string(i)), proofs(i));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body == chunks_[i]);
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(chunks_[i].size()));
    EXPECT_EQ(r.header("X-TB-Chunk-SHA256"), digests_[i]);
    EXPECT_EQ(r.header("X-TB-Artifact-SHA256"), content_);
  }
  // One grant serves any chunk, any number of times, on one connection.
  Client c(port_);
  for (int round = 0; round < 3; round++) EXPECT_EQ(c.request("GET", chunkPath("3"), proofs(3)).status, 200);
}

// The path must be exactly artifacts/<id>/chunks/<index>, with no trailing slash. The index is
// decimal and may have a leading '+' or zeros; negative, hex, empty or mixed text is refused. An
// index at or beyond the count, or too large to parse, gives 404 with no proofs sent. The artifact
// ID is matched case-sensitively.
TEST_F(SiteRelay, PathAndIndex) {
  const std::string base = "/site-relay/artifacts/" + std::string(kID);
  for (const std::string& p : std::vector<std::string>{base + "/chunks/0/", base + "/chunk/0", base + "/chunks", base, "/site-relay/artifacts/"})
    expectError(get(p, proofs(0)), 400, "bad artifact path");
  for (std::string idx : {"-1", "x", "", "5a", "0x5"}) expectError(get(chunkPath(idx), proofs(0)), 400, "bad chunk index");
  for (std::string idx : {"+5", "05", "00000005"}) {
    // The signature is checked against the parsed value 5, not the text as sent.
    auto r = get(chunkPath(idx), proofs(5));  // signed as 5
    ASSERT_EQ(r.status, 200) << idx << " " << r.body;
    EXPECT_TRUE(r.body == chunks_[5]);
  }
  // Index at the count: not found, before any grant is looked at.
  expectError(get(chunkPath(std::to_string(kChunks))), 404, "artifact chunk not found");
  expectError(get(chunkPath("99999999999")), 404, "artifact chunk not found");
  expectError(get("/site-relay/artifacts/" + toUpper(std::string(kID)) + "/chunks/0", proofs(0)), 404,
              "artifact chunk not found");
}

// With the lease set to one second before kNow, every request gets 503, even ones whose path or
// index is malformed.
TEST_F(SiteRelay, LeaseCheckedBeforeThePath) {
  EXPECT_EQ(get(chunkPath("0"), {}, "127.0.0.1", "HEAD").status, 405);
  dir_.write("site-relay/config.json", R"({"enabled":true,"lease_expires_at":"2027-01-15T07:59:59Z"})");
  for (const std::string& p : std::vector<std::string>{chunkPath("0"), "/site-relay/artifacts/garbage", chunkPath("-1")})
    expectError(get(p, proofs(0)), 503, "site relay inactive");
}

// The signature, grant and artifact-digest headers are all accepted in upper case, even though the
// grant was computed over the lower-case digest. The grant expiry must lie within [now, now+3600],
// and the timestamp within ±300 s, both inclusive. Every refusal gives the same 403 text.
TEST_F(SiteRelay, ProofCaseAndBounds) {
  HeaderList h = proofs(1);
  h[1].second = toUpper(h[1].second);
  h[7].second = toUpper(h[7].second);
  h[4].second = toUpper(h[4].second);  // the grant was made over the lower-case digest
  EXPECT_EQ(get(chunkPath("1"), h).status, 200);

  auto refused = [&](const HeaderList& hl) { expectError(get(chunkPath("1"), hl), 403, "invalid site relay grant"); };
  Grant g;
  g.expiry = kNow + 3601;
  refused(proofs(1, kNow, g));
  g.expiry = kNow - 1;
  refused(proofs(1, kNow, g));
  for (int64_t e : {kNow, kNow + 3600}) {
    g.expiry = e;
    EXPECT_EQ(get(chunkPath("1"), proofs(1, kNow, g)).status, 200) << e;
  }
  refused(proofs(1, kNow - 301));
  refused(proofs(1, kNow + 301));
  EXPECT_EQ(get(chunkPath("1"), proofs(1, kNow - 300)).status, 200);
  EXPECT_EQ(get(chunkPath("1"), proofs(1, kNow + 300)).status, 200);
  refused(proofs(2));  // signed for another index

  // Each of these grants carries a valid HMAC over its own fields. They are refused for a non-UUID
  // transfer, an empty target, or a count or digest that differs from the manifest.
  Grant bad;
  bad.transfer = "not-a-uuid";
  refused(proofs(1, kNow, bad));
  bad = {};
  bad.target = "";
  refused(proofs(1, kNow, bad));
  bad = {};
  bad.count = kChunks + 1;
  refused(proofs(1, kNow, bad));
  bad = {};
  bad.sha = std::string(64, 'f');
  refused(proofs(1, kNow, bad));

  HeaderList tampered = proofs(1);
  // The target is changed after signing, so the grant no longer matches.
  tampered[3].second = "peer-10";  // target not covered by the grant
  refused(tampered);
  // An empty grant, a short one, a 64-character non-hex one and a truncated valid one are all
  // refused.
  for (const std::string& grant : std::vector<std::string>{"", "abc", std::string(64, 'z'), h[7].second.substr(0, 62)}) {
    HeaderList hg = proofs(1);
    hg[7].second = grant;
    refused(hg);
  }
  // An empty timestamp is a 403 grant refusal here, not the 400 the installer endpoint gives.
  HeaderList noTs = proofs(1);
  noTs[0].second = "";
  refused(noTs);
}

// A digest mismatch gives 409. An empty file or one over 1 MiB gives 500. A missing file, or a
// directory in its place, gives 404.
TEST_F(SiteRelay, ChunkFileChecks) {
  const std::string d = chunkDir() + "/";
  dir_.write(d + "00000002.chunk", chunks_[2] + "!");  // no longer matches its digest
  auto r = get(chunkPath("2"), proofs(2));
  expectError(r, 409, "artifact chunk integrity failure");
  // The failure body must not include the start of the chunk's content.
  EXPECT_EQ(r.body.find(chunks_[2].substr(0, 64)), std::string::npos);

  dir_.write(d + "00000003.chunk", "");
  expectError(get(chunkPath("3"), proofs(3)), 500, "artifact chunk invalid");
  dir_.write(d + "00000004.chunk", std::string((1 << 20) + 1, 'z'));
  expectError(get(chunkPath("4"), proofs(4)), 500, "artifact chunk invalid");
  std::filesystem::remove(dir_ / (d + "00000005.chunk"));
  expectError(get(chunkPath("5"), proofs(5)), 404, "artifact chunk missing");
  std::filesystem::create_directory(dir_ / (d + "00000005.chunk"));
  expectError(get(chunkPath("5"), proofs(5)), 404, "artifact chunk missing");
}

// A chunk of exactly 1 << 20 bytes is still served. The rewritten manifest also has expires_at
// equal to kNow, and the chunk is still served.
TEST_F(SiteRelay, ExactlyOneMebibyteIsServed) {
  std::string big((1 << 20), 'q');
  std::vector<std::string> digests = digests_;
  digests[6] = crypto::sha256Hex(big);
  dir_.write(chunkDir() + "/00000006.chunk", big);
  json::Writer w;
  w.beginObject().key("artifact_uuid").value(kID).key("content_sha256").value(content_);
  w.key("chunk_count").value(kChunks).key("chunk_sha256").stringList(digests);
  w.key("expires_at").value(kNow).key("cached_at").value("x").endObject();
  dir_.write(chunkDir() + "/manifest.json", w.str());
  auto r = get(chunkPath("6"), proofs(6));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == big);
}

// The middleware counts every request from an address, including ones the handler refuses with
// 400. After 2400 requests the next one gets 429 with the fixed 78-byte JSON body, while another
// address is unaffected. Exactly one log line is written, naming the source file, the address and
// the path.
TEST_F(SiteRelay, PerAddressBudget) {
  log::setSink(captureLog);
  Client one(port_, "127.0.0.77");
  for (int i = 0; i < 2400; i++) {
    auto r = one.request("GET", chunkPath("-1"));
    ASSERT_EQ(r.status, 400) << i;
  }
  auto r = one.request("GET", chunkPath("0"), proofs(0));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, kSiteRelayRateLimitBody);
  EXPECT_EQ(r.body.size(), 78u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(get(chunkPath("0"), proofs(0), "127.0.0.78").status, 200);
  // Capture stops before the lines are read.
  log::setSink(nullptr);

  std::lock_guard l(logMu);
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_NE(logLines[0].find("site_relay.cpp:"), std::string::npos);
  EXPECT_NE(logLines[0].find(": [ratelimit] 127.0.0.77 exceeded site-relay chunk budget on " + chunkPath("0")),
            std::string::npos)
      << logLines[0];
}

}  // namespace
}  // namespace tb::dist
