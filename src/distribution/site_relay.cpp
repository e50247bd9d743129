/*
 * Serves chunks of cached artifacts to peers while a site-relay lease is active; each chunk is
 * read from disk whole and checked against its digest before it is sent. A request first passes a
 * per-address rate limit in the middleware. The handler then checks the lease in config.json,
 * parses the path and loads the artifact's manifest. It then verifies a request signature over
 * host, timestamp, artifact and chunk index, plus a transfer grant over the whole transfer. Config
 * and manifest are re-read on every request, and chunk files are named by zero-padded index and
 * capped at kMaxChunkBytes.
 */
#include "distribution/site_relay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "authz/locality.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "config/slots.h"
#include "peer_http/layers.h"

namespace tb::dist {

namespace {

constexpr std::string_view kArtifactPrefix = "/site-relay/artifacts/";

bool isHexChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ASCII-only case-insensitive equality, so digests given in either case match.
bool equalLowerAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "%08d" of a non-negative index.
std::string chunkFileName(int64_t index) {
  // Pads to eight digits: 7 gives "00000007.chunk"; indexes of nine digits or more are left
  // unpadded.
  std::string digits = std::to_string(index);
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return digits + ".chunk";
}

// Closes the descriptor on every return from the reader.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole chunk file in one buffer. Reads at most kMaxChunkBytes + 1 bytes so
// an oversized file is recognised without being loaded.
struct ChunkRead {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  bool tooLarge = false;
};

Result<ChunkRead> readChunkFile(const std::string& file) {
  FdGuard f;
  f.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return failErrno("open " + file, errno);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return failErrno("stat " + file, errno);
  // Room for the expected size plus one byte, to see whether the file grew.
  size_t cap = static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(st.st_size, 0), kMaxChunkBytes)) + 1;
  ChunkRead out;
  // Sized from fstat: a 1000-byte file gets 1001 bytes of room, and a file reported at 2 MiB gets
  // kMaxChunkBytes + 1 = 1048577; filling the extra byte means the file holds more than expected.
  out.data = std::make_unique_for_overwrite<char[]>(cap);
  for (;;) {
    // A full buffer at the limit capacity means more than kMaxChunkBytes bytes exist, so reading
    // stops there; a full smaller buffer is widened once to the limit and reading continues.
    if (out.size == cap) {
      if (cap > static_cast<size_t>(kMaxChunkBytes)) {
        out.tooLarge = true;
        return out;
      }
      // Grew since fstat: widen the buffer up to the limit.
      size_t bigger = static_cast<size_t>(kMaxChunkBytes) + 1;
      auto wider = std::make_unique_for_overwrite<char[]>(bigger);
      std::memcpy(wider.get(), out.data.get(), out.size);
      out.data = std::move(wider);
      cap = bigger;
    }
    ssize_t n = ::read(f.fd, out.data.get() + out.size, cap - out.size);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return failErrno("read " + file, errno);
    }
    // End of file: the bytes read so far are the chunk, which may be empty.
    if (n == 0) return out;
    out.size += static_cast<size_t>(n);
  }
}

}  // namespace

bool isArtifactIdentifier(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    // Dashes only at offsets 8, 13, 18 and 23, giving the 8-4-4-4-12 layout across 36 characters.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!isHexChar(s[i])) {
      return false;
    }
  }
  return true;
}

bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!isHexChar(c)) return false;
  return true;
}

Result<recoverSiteRelayConfig> loadRecoverSiteRelayConfig(int64_t now) {
  auto data = fs::readFile(path::join({slots().siteRelayDirFn(), "config.json"}));
  if (!data) return fail(data.error());
  recoverSiteRelayConfig c;
  auto st = json::decode(*data, {json::field("enabled", &c.Enabled), json::field("lease_uuid", &c.LeaseUUID),
                                 json::field("lease_expires_at", &c.LeaseExpiresAt),
                                 json::field("site_id", &c.SiteID)});
  if (!st) return fail(st.error());
  auto expires = parseRFC3339(c.LeaseExpiresAt);
  // The lease counts only while enabled and with a parsable expiry strictly after now; an expiry
  // equal to now is inactive.
  if (!expires || !c.Enabled || !(*expires > now)) return fail("site relay lease inactive");
  return c;
}

Result<std::pair<recoverSiteRelayManifest, std::string>> loadRecoverSiteRelayManifest(std::string_view id,
                                                                                      int64_t now) {
  if (!isArtifactIdentifier(id)) return fail("invalid artifact id");
  // The directory uses the lower-cased id, but the manifest's artifact_uuid must match the id
  // exactly as given.
  std::string dir = path::join({slots().siteRelayDirFn(), "chunks", toLowerAscii(id)});
  auto data = fs::readFile(path::join({dir, "manifest.json"}));
  if (!data) return fail(data.error());
  recoverSiteRelayManifest m;
  auto st = json::decode(*data, {json::field("artifact_uuid", &m.ArtifactUUID),
                                 json::field("content_sha256", &m.ContentSHA256),
                                 json::field("chunk_count", &m.ChunkCount),
                                 json::field("chunk_sha256", &m.ChunkSHA256),
                                 json::field("expires_at", &m.ExpiresAt), json::field("cached_at", &m.CachedAt)});
  if (!st) return fail(st.error());
  // An artifact stays servable up to and including its expires_at second, needs a cached_at value,
  // and must list one digest per chunk, so ChunkSHA256 can be indexed by any index below
  // ChunkCount.
  if (m.ArtifactUUID != id || m.CachedAt.empty() || m.ExpiresAt < now || m.ChunkCount <= 0 ||
      m.ChunkCount != static_cast<int64_t>(m.ChunkSHA256.size()) || !isHexDigest(m.ContentSHA256))
    return fail("artifact manifest inactive");
  for (const auto& d : m.ChunkSHA256)
    if (!isHexDigest(d)) return fail("artifact manifest integrity metadata invalid");
  return std::pair{std::move(m), std::move(dir)};
}

std::string siteRelayTransferCanonical(std::string_view transferID, std::string_view artifactID,
                                       std::string_view hostname, std::string_view target, int64_t chunkCount,
                                       std::string_view artifactSHA256, int64_t grantExpiry) {
  std::string s;
  s.reserve(transferID.size() + artifactID.size() + hostname.size() + target.size() + artifactSHA256.size() + 48);
  s.append(transferID).append("|").append(artifactID).append("|").append(hostname).append("|").append(target);
  // The digest is lower-cased here, so a grant signed over either case yields the same text, e.g.
  // "t|a|host|tgt|<digest>|3|1800003600".
  s.append("|").append(toLowerAscii(artifactSHA256)).append("|").append(std::to_string(chunkCount));
  s.append("|").append(std::to_string(grantExpiry));
  return s;
}

bool validateSiteRelayChunkRequest(const http::Request& r, const config::Config& cfg, std::string_view artifactID,
                                   int64_t chunkIndex, const recoverSiteRelayManifest& m, int64_t now) {
  const auto& h = r.header;
  auto ts = parseInt64(h.get("X-TB-Timestamp"));
  // The timestamp must lie within kChunkTimestampSkew of now on either side, e.g. 1799999700
  // through 1800000300 at now 1800000000.
  if (!ts || *ts < now - kChunkTimestampSkew || *ts > now + kChunkTimestampSkew) return false;

  std::string message = cfg.Hostname;
  // The per-request signature binds this host's name, the timestamp, the artifact id and the chunk
  // index, so it does not verify for another chunk.
  message.append("|").append(std::to_string(*ts)).append("|").append(artifactID);
  message.append("|").append(std::to_string(chunkIndex));
  if (!crypto::constantTimeEqual(toLowerAscii(h.get("X-TB-Signature")), authz::hmacHex(cfg.APIKey, message)))
    return false;

  auto chunkCount = parseInt64(h.get("X-TB-Chunk-Count"));
  auto grantExpiry = parseInt64(h.get("X-TB-Grant-Expiry"));
  if (!chunkCount || !grantExpiry) return false;
  const std::string transferID = h.get("X-TB-Transfer-ID");
  const std::string target = h.get("X-TB-Target");
  const std::string artifactSHA = h.get("X-TB-Artifact-SHA256");
  // The transfer id must have the artifact-id format; the target only has to be non-empty, because
  // the grant below binds its value.
  if (!isArtifactIdentifier(transferID) || target.empty()) return false;
  if (!equalLowerAscii(artifactSHA, m.ContentSHA256)) return false;
  // The grant's digest and chunk count must agree with the manifest, so a grant issued for
  // different content fails here.
  if (*chunkCount != m.ChunkCount) return false;
  // The grant may expire at most an hour ahead: at now 1800000000, expiries 1800000000 through
  // 1800003600 pass.
  if (*grantExpiry < now || *grantExpiry > now + kGrantMaxLifetimeSeconds) return false;

  // The grant covers the whole transfer rather than one chunk, so one grant serves every index
  // while the per-request signature pins the index.
  const std::string canonical = siteRelayTransferCanonical(transferID, artifactID, cfg.Hostname, target, *chunkCount,
                                                           artifactSHA, *grantExpiry);
  const std::string expected = crypto::hmacSha256(cfg.APIKey, canonical);
  auto grant = hexDecode(h.get("X-TB-Transfer-Grant"));
  // Bad hex or a wrong length is rejected first, so the constant-time comparison only sees
  // equal-length inputs.
  if (!grant || grant->size() != expected.size()) return false;
  return crypto::constantTimeEqual(*grant, expected);
}

http::Handler siteRelayRateLimitMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const std::string ip = peer::remoteIP(r);
    // The budget is per client address and is checked before any handler work, the lease check
    // included.
    if (!peer::siteRelayRateLimiter().Allow(ip)) {
      TB_LOG("[ratelimit] {} exceeded site-relay chunk budget on {}", log::escape(ip), log::escape(r.path));
      w.header().set("Content-Type", "application/json");
      w.writeHeader(429);
      (void)w.write(kSiteRelayRateLimitBody);
      return;
    }
    next(w, r);
  };
}

http::Handler handleSiteRelayArtifact(const config::Config& cfg) { return handleSiteRelayArtifact(cfg, unixNow); }

http::Handler handleSiteRelayArtifact(const config::Config& cfgIn, std::function<int64_t()> nowUnix) {
  return [cfg = cfgIn, nowUnix = std::move(nowUnix)](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET") return peer::writeError(w, "method not allowed", 405);
    const int64_t now = nowUnix();
    // Each request re-reads the lease, so disabling it or letting it expire stops serving new
    // requests at once.
    if (!loadRecoverSiteRelayConfig(now)) return peer::writeError(w, "site relay inactive", 503);

    std::string_view rest = r.path;
    if (startsWith(rest, kArtifactPrefix)) rest.remove_prefix(kArtifactPrefix.size());
    // After the prefix, "<id>/chunks/3" splits into exactly three parts; any other shape is a 400.
    auto parts = split(rest, '/');
    if (parts.size() != 3 || parts[1] != "chunks") return peer::writeError(w, "bad artifact path", 400);
    const std::string& artifactID = parts[0];

    auto index = parseInt64(parts[2]);
    // A negative index is refused here; an index at or past the chunk count is a 404 below.
    if (!index || *index < 0) return peer::writeError(w, "bad chunk index", 400);

    auto loaded = loadRecoverSiteRelayManifest(artifactID, now);
    // Any manifest failure, including an invalid id or an expired artifact, maps to 404.
    if (!loaded || *index >= loaded->first.ChunkCount) return peer::writeError(w, "artifact chunk not found", 404);
    const recoverSiteRelayManifest& m = loaded->first;

    // The grant checks compare against the manifest, so validation has to follow its load.
    if (!validateSiteRelayChunkRequest(r, cfg, artifactID, *index, m, now))
      return peer::writeError(w, "invalid site relay grant", 403);

    auto chunk = readChunkFile(path::join({loaded->second, chunkFileName(*index)}));
    if (!chunk) return peer::writeError(w, "artifact chunk missing", 404);
    // An oversized or empty chunk file is reported as a server-side fault, not a client error.
    if (chunk->tooLarge || chunk->size == 0) return peer::writeError(w, "artifact chunk invalid", 500);

    const std::string_view bytes(chunk->data.get(), chunk->size);
    // In range because the index is below ChunkCount, which the manifest load matched to the
    // number of digests.
    const std::string& want = m.ChunkSHA256[static_cast<size_t>(*index)];
    // The bytes are hashed as read, so a file altered after caching fails with 409 instead of
    // being sent.
    if (!equalLowerAscii(crypto::sha256Hex(bytes), want))
      return peer::writeError(w, "artifact chunk integrity failure", 409);

    auto& h = w.header();
    h.set("Content-Type", "application/octet-stream");
    h.set("Content-Length", std::to_string(chunk->size));
    h.set("X-TB-Chunk-SHA256", want);
    h.set("X-TB-Artifact-SHA256", m.ContentSHA256);
    w.writeHeader(200);
    (void)w.write(bytes);  // a failed write is not reported
  };
}

}  // namespace tb::dist
