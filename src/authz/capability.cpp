#include "authz/capability.h"

#include "authz/ledger.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/net.h"
#include "base/text.h"

namespace tb::authz {
namespace {

bool sameAddress(std::string_view a, std::string_view b) {
  auto ipA = net::parseIP(trimSpace(a));
  auto ipB = net::parseIP(trimSpace(b));
  if (!ipA || !ipB) return false;
  auto a4 = ipA->to4();
  auto b4 = ipB->to4();
  if (a4 || b4) return a4 && b4 && *a4 == *b4;  // IPv4 and its ::ffff: form are one address
  return ipA->b == ipB->b;
}

}  // namespace

Status checkRecoveryCapabilityRequest(const config::Config* cfg, std::string_view callerIP,
                                      std::string_view expectedOperation, std::chrono::system_clock::time_point now,
                                      const recoverRequest& req) {
  // 1. Provisioning.
  if (cfg == nullptr || cfg->RecoveryAuthorityPublicKey.empty() || cfg->AgentUUID.empty())
    return fail(kErrNotProvisioned);

  // 2. Scope and expiry: the capability must be for this operation and live at
  // most one hour more. Bounds are computed from now, so no request value can
  // overflow them.
  const int64_t nowUnix = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (req.RecoveryCapabilityID.empty() || req.RecoveryOrgID <= 0 || req.RecoveryOperation != expectedOperation ||
      req.RecoveryExpiry < nowUnix || req.RecoveryExpiry > nowUnix + kMaxCapabilityLifetimeSeconds)
    return fail(kErrScopeOrExpiry);

  // 3. Freshness: not in the future, at most two minutes old.
  if (req.Timestamp > nowUnix || req.Timestamp < nowUnix - kMaxRequestAgeSeconds) return fail(kErrTimestamp);

  // 4. Target identity, case-insensitive, untrimmed.
  if (!equalFold(req.TargetHostname, cfg->Hostname) || !equalFold(req.RecoveryTargetHostname, cfg->Hostname) ||
      !equalFold(req.RecoveryTargetUUID, cfg->AgentUUID))
    return fail(kErrTarget);

  // 5. The relayer must be the connection's peer.
  if (!sameAddress(req.RecoveryPeerIP, callerIP)) return fail(kErrPeerIdentity);

  // 6/7. Selectors belong to self-rescue capabilities only, and are required there.
  if (expectedOperation == "recover" && (!req.RecoveryOSFamily.empty() || !req.RecoveryTargetVersion.empty()))
    return fail(kErrRecoverSelectors);
  if (expectedOperation == "self_rescue" && (req.RecoveryOSFamily.empty() || req.RecoveryTargetVersion.empty()))
    return fail(kErrMissingSelectors);

  // 8. Pinned authority key.
  auto authorityKey = hexDecode(cfg->RecoveryAuthorityPublicKey);
  if (!authorityKey || authorityKey->size() != 32) return fail(kErrPinnedAuthority);

  // 9. The sender's idea of the authority key, when given, must be the pinned one.
  if (!req.RecoveryServerPublicKey.empty() && !equalFold(req.RecoveryServerPublicKey, cfg->RecoveryAuthorityPublicKey))
    return fail(kErrPinMismatch);

  // 10. Authority signature over the capability.
  auto capSig = hexDecode(req.RecoverySignature);
  if (!capSig || !crypto::ed25519Verify(*authorityKey, recoveryCapabilityCanonical(req), *capSig))
    return fail(kErrCapabilitySignature);

  // 11. Relayer key, trusted because the capability signature covers it.
  auto relayerKey = hexDecode(req.RecoveryPeerPublicKey);
  if (!relayerKey || relayerKey->size() != 32) return fail(kErrRelayerKey);

  // 12. Relayer proof over this request.
  auto relayerSig = base64Decode(req.RelayerSignature);
  if (!relayerSig || !crypto::ed25519Verify(*relayerKey, recoveryRequestCanonical(req), *relayerSig))
    return fail(kErrRelayerProof);

  return {};
}

Status validateRecoveryCapabilityRequest(const config::Config* cfg, std::string_view callerIP,
                                         std::string_view expectedOperation,
                                         std::chrono::system_clock::time_point now, const recoverRequest& req) {
  if (auto st = checkRecoveryCapabilityRequest(cfg, callerIP, expectedOperation, now, req); !st) return st;
  // 13. Single use.
  if (!claimRecoveryCapability(req.RecoveryCapabilityID, req.RecoveryExpiry, now)) return fail(kErrAlreadyUsed);
  return {};
}

}  // namespace tb::authz
