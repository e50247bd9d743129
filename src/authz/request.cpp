/*
 * Decodes /recover and /self-rescue bodies into request records and builds the two pipe-joined
 * strings signed over a recovery request. Both decoders bind JSON keys to record members through a
 * field list and share one parse-then-decode step. The canonical builders read only the recovery
 * fields plus a final number: the capability form trims and lower-cases, while the request form
 * only lower-cases.
 */
#include "authz/request.h"

#include <initializer_list>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace tb::authz {
namespace {

Status decodeBody(std::string_view body, const std::vector<json::Field>& fields) {
  auto v = json::parse(body);
  // A syntax error fails here, before decodeObject writes any member.
  if (!v) return fail(v.error());
  return json::decodeObject(*v, fields);
}

// Trims before lower-casing, so " Relay.LAN " becomes "relay.lan".
std::string lowerTrim(std::string_view s) { return toLowerUnicode(trimSpace(s)); }

}  // namespace

Result<recoverRequest> decodeRecoverRequest(std::string_view body) {
  recoverRequest r;
  // Each field writes through a pointer into r, which is returned by value once decoding has
  // succeeded.
  std::vector<json::Field> fields = {
      json::field("target_hostname", &r.TargetHostname),
      json::field("ts", &r.Timestamp),
      json::field("sig", &r.Sig),
      json::field("recovery_capability_id", &r.RecoveryCapabilityID),
      json::field("recovery_org_id", &r.RecoveryOrgID),
      json::field("recovery_peer_uuid", &r.RecoveryPeerUUID),
      json::field("recovery_peer_hostname", &r.RecoveryPeerHostname),
      json::field("recovery_peer_ip", &r.RecoveryPeerIP),
      json::field("recovery_peer_public_key", &r.RecoveryPeerPublicKey),
      json::field("recovery_target_uuid", &r.RecoveryTargetUUID),
      json::field("recovery_target_hostname", &r.RecoveryTargetHostname),
      json::field("recovery_target_ip", &r.RecoveryTargetIP),
      json::field("recovery_operation", &r.RecoveryOperation),
      json::field("recovery_os_family", &r.RecoveryOSFamily),
      json::field("recovery_target_version", &r.RecoveryTargetVersion),
      json::field("recovery_expiry", &r.RecoveryExpiry),
      json::field("recovery_signature", &r.RecoverySignature),
      json::field("recovery_server_public_key", &r.RecoveryServerPublicKey),
      json::field("relayer_signature", &r.RelayerSignature),
  };
  if (auto st = decodeBody(body, fields); !st) return fail(st.error());
  return r;
}

Result<selfRescueRequest> decodeSelfRescueRequest(std::string_view body) {
  selfRescueRequest r;
  std::vector<json::Field> fields = {
      json::field("os_family", &r.OSFamily),
      json::field("target_version", &r.TargetVersion),
      json::field("server_url", &r.ServerURL),
  };
  if (auto st = decodeBody(body, fields); !st) return fail(st.error());
  return r;
}

// The thirteen fields joined with "|": no escaping, no separator at either end.
static std::string joinFields(std::initializer_list<std::string_view> fields) {
  std::string out;
  bool first = true;
  for (std::string_view f : fields) {
    // A separator goes before every field but the first, so an empty field still takes its slot;
    // an empty record gives runs of bare "|".
    if (!first) out += '|';
    first = false;
    out += f;
  }
  return out;
}

std::string recoveryCapabilityCanonical(const recoverRequest& r) {
  // Only the identifier is kept byte for byte. The IP and version fields are trimmed but keep
  // their case, and both integers are printed in decimal, so INT64_MIN becomes
  // -9223372036854775808.
  return joinFields({r.RecoveryCapabilityID, std::to_string(r.RecoveryOrgID), lowerTrim(r.RecoveryPeerUUID),
                     lowerTrim(r.RecoveryPeerHostname), trimSpace(r.RecoveryPeerIP),
                     lowerTrim(r.RecoveryPeerPublicKey), lowerTrim(r.RecoveryTargetUUID),
                     lowerTrim(r.RecoveryTargetHostname), trimSpace(r.RecoveryTargetIP),
                     lowerTrim(r.RecoveryOperation), lowerTrim(r.RecoveryOSFamily),
                     trimSpace(r.RecoveryTargetVersion), std::to_string(r.RecoveryExpiry)});
}

std::string recoveryRequestCanonical(const recoverRequest& r) {
  // The path comes from an exact, case-sensitive match on the raw operation, made before
  // lower-casing: "Self_Rescue" gives /recover while the field reads self_rescue. Nothing here is
  // trimmed.
  return joinFields({"tb-recovery-v2", "POST", r.RecoveryOperation == "self_rescue" ? "/self-rescue" : "/recover",
                     r.RecoveryCapabilityID, toLowerUnicode(r.RecoveryPeerUUID),
                     toLowerUnicode(r.RecoveryPeerHostname), toLowerUnicode(r.RecoveryTargetUUID),
                     toLowerUnicode(r.RecoveryTargetHostname), r.RecoveryTargetIP,
                     toLowerUnicode(r.RecoveryOperation), toLowerUnicode(r.RecoveryOSFamily),
                     r.RecoveryTargetVersion, std::to_string(r.Timestamp)});
}

}  // namespace tb::authz
