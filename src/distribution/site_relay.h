// The site relay: a time-limited lease under which this host serves chunks of
// cached artifacts to peers ("/site-relay/artifacts/<id>/chunks/<index>"),
// each request carrying a request signature and a transfer grant.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "config/config.h"
#include "http/http.h"

namespace tb::dist {

struct recoverSiteRelayConfig {
  bool Enabled = false;        // "enabled"
  std::string LeaseUUID;       // "lease_uuid"
  std::string LeaseExpiresAt;  // "lease_expires_at", RFC 3339
  int64_t SiteID = 0;          // "site_id"
};

struct recoverSiteRelayManifest {
  std::string ArtifactUUID;              // "artifact_uuid"
  std::string ContentSHA256;             // "content_sha256"
  int64_t ChunkCount = 0;                // "chunk_count"
  std::vector<std::string> ChunkSHA256;  // "chunk_sha256"
  int64_t ExpiresAt = 0;                 // "expires_at", Unix seconds
  std::string CachedAt;                  // "cached_at"
};

// Whole-text matches of 8-4-4-4-12 hexadecimal groups / 64 hexadecimal digits,
// either case.
bool isArtifactIdentifier(std::string_view s);
bool isHexDigest(std::string_view s);

// The lease from siteRelayDir/config.json when it is active at now (Unix
// seconds), else an error ("site relay lease inactive" or the read/decode error).
Result<recoverSiteRelayConfig> loadRecoverSiteRelayConfig(int64_t now);
// The manifest and artifact directory (siteRelayDir/chunks/<lower-case id>)
// when the artifact is servable at now, else an error.
Result<std::pair<recoverSiteRelayManifest, std::string>> loadRecoverSiteRelayManifest(std::string_view id,
                                                                                      int64_t now);

inline constexpr int64_t kMaxChunkBytes = 1 << 20;
inline constexpr int64_t kGrantMaxLifetimeSeconds = 3600;
inline constexpr int64_t kChunkTimestampSkew = 300;
// The fixed 429 body of the chunk route's own per-address budget.
inline constexpr std::string_view kSiteRelayRateLimitBody =
    R"({"ok":false,"error":"site relay rate limit exceeded","retry_after_seconds":60})";

// Transfer-ID|artifact|host|target|lower-case digest|chunk count|grant expiry
std::string siteRelayTransferCanonical(std::string_view transferID, std::string_view artifactID,
                                       std::string_view hostname, std::string_view target, int64_t chunkCount,
                                       std::string_view artifactSHA256, int64_t grantExpiry);

// Both proofs (request signature, transfer grant) and every grant bound.
bool validateSiteRelayChunkRequest(const http::Request& r, const config::Config& cfg, std::string_view artifactID,
                                   int64_t chunkIndex, const recoverSiteRelayManifest& m, int64_t now);

// Admits a request only when siteRelayRateLimiter allows its client address.
http::Handler siteRelayRateLimitMiddleware(http::Handler next);
// The handler for the "/site-relay/artifacts/" prefix route.
http::Handler handleSiteRelayArtifact(const config::Config& cfg);
http::Handler handleSiteRelayArtifact(const config::Config& cfg, std::function<int64_t()> nowUnix);

}  // namespace tb::dist
