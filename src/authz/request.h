// The signed recovery request carried by /recover and /self-rescue, and the two
// byte strings that the recovery authority and the relaying peer sign.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tb::authz {

// Body of /recover (and, with selfRescueRequest, of /self-rescue).
struct recoverRequest {
  std::string TargetHostname;          // "target_hostname"
  int64_t Timestamp = 0;               // "ts", Unix seconds
  std::string Sig;                     // "sig", never examined
  std::string RecoveryCapabilityID;    // "recovery_capability_id"
  int64_t RecoveryOrgID = 0;           // "recovery_org_id"
  std::string RecoveryPeerUUID;        // "recovery_peer_uuid"
  std::string RecoveryPeerHostname;    // "recovery_peer_hostname"
  std::string RecoveryPeerIP;          // "recovery_peer_ip"
  std::string RecoveryPeerPublicKey;   // "recovery_peer_public_key", hex
  std::string RecoveryTargetUUID;      // "recovery_target_uuid"
  std::string RecoveryTargetHostname;  // "recovery_target_hostname"
  std::string RecoveryTargetIP;        // "recovery_target_ip"
  std::string RecoveryOperation;       // "recovery_operation": "recover" | "self_rescue"
  std::string RecoveryOSFamily;        // "recovery_os_family"
  std::string RecoveryTargetVersion;   // "recovery_target_version"
  int64_t RecoveryExpiry = 0;          // "recovery_expiry", Unix seconds
  std::string RecoverySignature;       // "recovery_signature", hex
  std::string RecoveryServerPublicKey; // "recovery_server_public_key", hex, optional
  std::string RelayerSignature;        // "relayer_signature", standard Base64
};

// Selector view of a /self-rescue body.
struct selfRescueRequest {
  std::string OSFamily;       // "os_family"
  std::string TargetVersion;  // "target_version"
  std::string ServerURL;      // "server_url", not used
};

// One JSON object (or null, giving an empty record). Keys match without regard
// to case, the later duplicate wins, null leaves a field empty; a value of the
// wrong type or anything else than an object fails.
Result<recoverRequest> decodeRecoverRequest(std::string_view body);
Result<selfRescueRequest> decodeSelfRescueRequest(std::string_view body);

// Thirteen fields joined with "|", no escaping. The capability form trims every
// text field but the identifier and lower-cases the identity fields.
std::string recoveryCapabilityCanonical(const recoverRequest& r);
// Domain tag, method, path, then request fields untrimmed, ending with the timestamp.
std::string recoveryRequestCanonical(const recoverRequest& r);

}  // namespace tb::authz
