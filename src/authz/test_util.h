// Helpers shared by the authz tests: temporary directories and the independent
// request signer in testdata/.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "authz/request.h"
#include "base/json.h"

namespace tb::authz::testing {

// A unique directory under the system temporary path, removed with all its contents when the
// object is destroyed. Copying is deleted so that only one owner removes it.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so it gets the string's writable buffer and
    // the result is read back from that same string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tb-authz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// The request as a JSON object; empty texts are left out so the signer can fill
// in the relayer key.
inline std::string requestJSON(const recoverRequest& r) {
  json::Writer w;
  w.beginObject();
  auto text = [&w](const char* k, const std::string& v) {
    if (!v.empty()) w.key(k).value(v);
  };
  text("target_hostname", r.TargetHostname);
  // These three keys are written every time; the text helper skips only empty text members.
  w.key("ts").value(r.Timestamp);
  text("sig", r.Sig);
  text("recovery_capability_id", r.RecoveryCapabilityID);
  w.key("recovery_org_id").value(r.RecoveryOrgID);
  text("recovery_peer_uuid", r.RecoveryPeerUUID);
  text("recovery_peer_hostname", r.RecoveryPeerHostname);
  text("recovery_peer_ip", r.RecoveryPeerIP);
  text("recovery_peer_public_key", r.RecoveryPeerPublicKey);
  text("recovery_target_uuid", r.RecoveryTargetUUID);
  text("recovery_target_hostname", r.RecoveryTargetHostname);
  text("recovery_target_ip", r.RecoveryTargetIP);
  text("recovery_operation", r.RecoveryOperation);
  text("recovery_os_family", r.RecoveryOSFamily);
  text("recovery_target_version", r.RecoveryTargetVersion);
  w.key("recovery_expiry").value(r.RecoveryExpiry);
  text("recovery_signature", r.RecoverySignature);
  text("recovery_server_public_key", r.RecoveryServerPublicKey);
  text("relayer_signature", r.RelayerSignature);
  w.endObject();
  return w.take();
}

// The hex seeds for the authority and relayer keys, and the request they sign.
struct SignJob {
  std::string authoritySeedHex;
  std::string relayerSeedHex;
  recoverRequest request;
};

// One entry of signer output; any key the signer leaves out stays an empty string.
struct Signed {
  std::string authorityPublicKey;  // hex
  std::string relayerPublicKey;    // hex
  std::string capabilityCanonical;
  std::string requestCanonical;
  std::string body;  // the signed request as JSON
};

// Runs testdata/sign_requests.py (Python's own Ed25519) over all jobs at once.
inline std::vector<Signed> signWithPython(const std::vector<SignJob>& jobs) {
  // All jobs go out as one JSON array written to a file. The signer reads that file on standard
  // input and must print a JSON array of results.
  json::Writer w;
  w.beginArray();
  for (const auto& j : jobs) {
    w.beginObject();
    w.key("authority_seed").value(j.authoritySeedHex);
    w.key("relayer_seed").value(j.relayerSeedHex);
    // raw embeds the already encoded request object without quoting it again.
    w.key("request").raw(requestJSON(j.request));
    w.endObject();
  }
  w.endArray();

  // The directory lives until the function returns, so the input file still exists while the
  // signer runs.
  TempDir dir;
  const std::string in = dir.path + "/jobs.json";
  if (FILE* f = std::fopen(in.c_str(), "wb")) {
    std::fwrite(w.str().data(), 1, w.str().size(), f);
    std::fclose(f);
  }
  // The script path comes from the TB_AUTHZ_SIGNER macro; both paths are single-quoted for the
  // shell so spaces in them survive.
  const std::string cmd = std::string("python3 '") + TB_AUTHZ_SIGNER + "' < '" + in + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen signer");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the command's exit status; anything but zero throws, carrying whatever the signer
  // printed.
  if (::pclose(p) != 0) throw std::runtime_error("signer failed: " + out);

  auto doc = json::parse(out);
  if (!doc || doc->kind != json::Kind::Array) throw std::runtime_error("signer output: " + out);
  std::vector<Signed> res;
  for (const auto& item : doc->items) {
    Signed s;
    const json::Value* request = nullptr;
    // Keys are matched exactly and unknown ones are ignored.
    for (const auto& [k, v] : item.members) {
      if (k == "authority_public_key") s.authorityPublicKey = v.s;
      if (k == "relayer_public_key") s.relayerPublicKey = v.s;
      if (k == "capability_canonical") s.capabilityCanonical = v.s;
      if (k == "request_canonical") s.requestCanonical = v.s;
      if (k == "request") request = &v;
    }
    if (!request) throw std::runtime_error("signer output without request");
    // Re-encode the signed object for the decoder under test.
    json::Writer rw;
    rw.beginObject();
    // Members keep their order; strings and integers are copied, and any other kind, such as a
    // float or a nested value, is written as null.
    for (const auto& [k, v] : request->members) {
      rw.key(k);
      if (v.kind == json::Kind::String) rw.value(v.s);
      else if (v.kind == json::Kind::Int) rw.value(v.i);
      else rw.null();
    }
    rw.endObject();
    s.body = rw.take();
    res.push_back(std::move(s));
  }
  return res;
}

}  // namespace tb::authz::testing
