#include "authz/request.h"

#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace tb::authz {
namespace {

Status decodeBody(std::string_view body, const std::vector<json::Field>& fields) {
  auto v = json::parse(body);
  if (!v) return fail(v.error());
  return json::decodeObject(*v, fields);
}

std::string lowerTrim(std::string_view s) { return toLowerUnicode(trimSpace(s)); }

}  // namespace

Result<recoverRequest> decodeRecoverRequest(std::string_view body) {
  recoverRequest r;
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

std::string recoveryCapabilityCanonical(const recoverRequest& r) {
  std::string out;
  out.reserve(256 + r.RecoveryCapabilityID.size() + r.RecoveryPeerHostname.size() + r.RecoveryTargetHostname.size());
  out += r.RecoveryCapabilityID;
  out += '|';
  out += std::to_string(r.RecoveryOrgID);
  out += '|';
  out += lowerTrim(r.RecoveryPeerUUID);
  out += '|';
  out += lowerTrim(r.RecoveryPeerHostname);
  out += '|';
  out += trimSpace(r.RecoveryPeerIP);
  out += '|';
  out += lowerTrim(r.RecoveryPeerPublicKey);
  out += '|';
  out += lowerTrim(r.RecoveryTargetUUID);
  out += '|';
  out += lowerTrim(r.RecoveryTargetHostname);
  out += '|';
  out += trimSpace(r.RecoveryTargetIP);
  out += '|';
  out += lowerTrim(r.RecoveryOperation);
  out += '|';
  out += lowerTrim(r.RecoveryOSFamily);
  out += '|';
  out += trimSpace(r.RecoveryTargetVersion);
  out += '|';
  out += std::to_string(r.RecoveryExpiry);
  return out;
}

std::string recoveryRequestCanonical(const recoverRequest& r) {
  std::string out;
  out.reserve(256 + r.RecoveryCapabilityID.size() + r.RecoveryPeerHostname.size() + r.RecoveryTargetHostname.size());
  out += "tb-recovery-v2|POST|";
  out += r.RecoveryOperation == "self_rescue" ? "/self-rescue" : "/recover";
  out += '|';
  out += r.RecoveryCapabilityID;
  out += '|';
  out += toLowerUnicode(r.RecoveryPeerUUID);
  out += '|';
  out += toLowerUnicode(r.RecoveryPeerHostname);
  out += '|';
  out += toLowerUnicode(r.RecoveryTargetUUID);
  out += '|';
  out += toLowerUnicode(r.RecoveryTargetHostname);
  out += '|';
  out += r.RecoveryTargetIP;
  out += '|';
  out += toLowerUnicode(r.RecoveryOperation);
  out += '|';
  out += toLowerUnicode(r.RecoveryOSFamily);
  out += '|';
  out += r.RecoveryTargetVersion;
  out += '|';
  out += std::to_string(r.Timestamp);
  return out;
}

}  // namespace tb::authz
