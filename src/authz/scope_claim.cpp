/*
 * Accepts a relay scope claim only when all four headers are present, the tier is one of three
 * names and the expiry lies within the next hour. The claim must then match, in constant time, an
 * HMAC recomputed under the configured API key.
 */
#include <string>

#include "authz/locality.h"
#include "base/crypto.h"
#include "base/text.h"
#include "http/http.h"

namespace tb::authz {

bool validateScopeClaim(const http::Headers& h, const config::Config& cfg, std::string_view scope,
                        std::function<int64_t()> nowUnix) {
  const std::string claim = h.get(kScopeClaimHeader);
  const std::string target = h.get(kScopeTargetHeader);
  const std::string tier = h.get(kScopeTierHeader);
  const std::string expiryText = h.get(kScopeExpiryHeader);
  if (claim.empty() || target.empty() || tier.empty() || expiryText.empty()) return false;

  if (tier != "same_org" && tier != "same_site" && tier != "relay_recovery") return false;

  auto expiry = parseInt64(expiryText);
  if (!expiry) return false;
  if (*expiry < nowUnix()) return false;
  // nowUnix is called twice. The accepted window is now through now + 3600 inclusive.
  if (*expiry > nowUnix() + 3600) return false;

  std::string msg;
  msg.reserve(cfg.Hostname.size() + scope.size() + target.size() + tier.size() + expiryText.size() + 4);
  // The raw expiry header text is signed, not the parsed number, so the signer must send exactly
  // the text it signed.
  msg.append(cfg.Hostname).append("|").append(scope).append("|").append(target).append("|").append(tier).append("|").append(expiryText);
  return crypto::constantTimeEqual(claim, hmacHex(cfg.APIKey, msg));
}

}  // namespace tb::authz
