// Whether a caller counts as local: on one of this host's IPv4 networks, or
// holding a relay scope claim keyed with this endpoint's api_key.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/net.h"
#include "config/config.h"

namespace tb::http {
class Headers;
}

namespace tb::authz {

// True when the caller's IPv4 address lies in one of the networks configured on
// this host's interfaces (loopback, unspecified and multicast entries dropped).
// Enumerates the interfaces on every call; a failed enumeration gives false.
bool sameSubnet(std::string_view callerIP);
// The same test against the given networks; absent entries and networks
// without an IPv4 form are skipped. An IPv6 caller (not ::ffff:-mapped) is never local.
bool sameSubnetWithLocalNets(std::string_view callerIP, const std::vector<std::optional<net::IPNet>>& nets);

// Scope-claim headers.
inline constexpr const char* kScopeClaimHeader = "X-TB-Scope-Claim";
inline constexpr const char* kScopeTargetHeader = "X-TB-Scope-Target";
inline constexpr const char* kScopeTierHeader = "X-TB-Scope-Tier";
inline constexpr const char* kScopeExpiryHeader = "X-TB-Scope-Expiry";

// True when the headers carry a valid, unexpired claim (expiry at most one hour
// ahead) for scope: the lowercase hex HMAC-SHA256, keyed with cfg.APIKey, of
// hostname|scope|target|tier|expiry-text.
bool validateScopeClaim(const http::Headers& h, const config::Config& cfg, std::string_view scope,
                        std::function<int64_t()> nowUnix = unixNow);

// HMAC-SHA256 of msg under key, 64 lowercase hexadecimal digits.
std::string hmacHex(std::string_view key, std::string_view msg);

}  // namespace tb::authz
