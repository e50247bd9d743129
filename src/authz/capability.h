// Capability validation: decides whether a signed recovery request may act on
// this endpoint, and consumes the capability when it may.
#pragma once

#include <chrono>
#include <string_view>

#include "authz/request.h"
#include "base/result.h"
#include "config/config.h"

namespace tb::authz {

// Error messages, one per check, in check order.
inline constexpr const char* kErrNotProvisioned = "recovery authority or target identity is not provisioned";
inline constexpr const char* kErrScopeOrExpiry = "capability scope or expiry is invalid";
inline constexpr const char* kErrTimestamp = "relayer request timestamp is invalid";
inline constexpr const char* kErrTarget = "capability targets another endpoint";
inline constexpr const char* kErrPeerIdentity = "relayer network identity mismatch";
inline constexpr const char* kErrRecoverSelectors = "recover capability contains self-rescue selectors";
inline constexpr const char* kErrMissingSelectors = "self-rescue capability is missing signed selectors";
inline constexpr const char* kErrPinnedAuthority = "invalid pinned recovery authority";
inline constexpr const char* kErrPinMismatch = "recovery authority pin mismatch";
inline constexpr const char* kErrCapabilitySignature = "controller capability signature invalid";
inline constexpr const char* kErrRelayerKey = "invalid relayer public key";
inline constexpr const char* kErrRelayerProof = "relayer proof invalid";
inline constexpr const char* kErrAlreadyUsed = "capability already used";

// Maximum lifetime left on a capability, and maximum age of a relayer request.
inline constexpr int64_t kMaxCapabilityLifetimeSeconds = 3600;
inline constexpr int64_t kMaxRequestAgeSeconds = 120;

// Runs the checks in order and returns the first failure's message. Only a
// request that passes every other check reaches the replay claim, the one step
// with an effect. cfg may be null (not provisioned). Does not log.
Status validateRecoveryCapabilityRequest(const config::Config* cfg, std::string_view callerIP,
                                         std::string_view expectedOperation,
                                         std::chrono::system_clock::time_point now, const recoverRequest& req);

// Checks 1 to 12 only: no replay claim, no state touched.
Status checkRecoveryCapabilityRequest(const config::Config* cfg, std::string_view callerIP,
                                      std::string_view expectedOperation, std::chrono::system_clock::time_point now,
                                      const recoverRequest& req);

}  // namespace tb::authz
