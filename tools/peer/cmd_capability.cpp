// keygen, issue, recover, self-rescue: the recovery authority's and the relaying
// peer's side of a guarded restart or a peer-triggered self-rescue.
#include <cstdio>
#include <iostream>
#include <iterator>

#include "authz/request.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "peer/commands.h"
#include "peer/keys.h"

namespace tbpeer {

namespace {

// The latest expiry runIssue will sign, in seconds from now: one hour.
constexpr int64_t kMaxCapabilityLifetime = 3600;

// The request body in the field order of the record; ts and the relayer
// signature are left out until the relayer adds them.
std::string encodeRequest(const tb::authz::recoverRequest& r, bool withRelayer, const std::string* osFamily = nullptr,
                          const std::string* targetVersion = nullptr) {
  // Fields are written in a fixed order. os_family and target_version appear only when pointers
  // are passed, recovery_server_public_key only when it is set, and ts and relayer_signature only
  // with withRelayer.
  tb::json::Writer w;
  w.beginObject();
  if (osFamily) w.key("os_family").value(*osFamily);
  if (targetVersion) w.key("target_version").value(*targetVersion);
  w.key("target_hostname").value(r.TargetHostname);
  if (withRelayer) w.key("ts").value(r.Timestamp);
  w.key("recovery_capability_id").value(r.RecoveryCapabilityID);
  w.key("recovery_org_id").value(r.RecoveryOrgID);
  w.key("recovery_peer_uuid").value(r.RecoveryPeerUUID);
  w.key("recovery_peer_hostname").value(r.RecoveryPeerHostname);
  w.key("recovery_peer_ip").value(r.RecoveryPeerIP);
  w.key("recovery_peer_public_key").value(r.RecoveryPeerPublicKey);
  w.key("recovery_target_uuid").value(r.RecoveryTargetUUID);
  w.key("recovery_target_hostname").value(r.RecoveryTargetHostname);
  w.key("recovery_target_ip").value(r.RecoveryTargetIP);
  w.key("recovery_operation").value(r.RecoveryOperation);
  w.key("recovery_os_family").value(r.RecoveryOSFamily);
  w.key("recovery_target_version").value(r.RecoveryTargetVersion);
  w.key("recovery_expiry").value(r.RecoveryExpiry);
  w.key("recovery_signature").value(r.RecoverySignature);
  if (!r.RecoveryServerPublicKey.empty()) w.key("recovery_server_public_key").value(r.RecoveryServerPublicKey);
  if (withRelayer) w.key("relayer_signature").value(r.RelayerSignature);
  w.endObject();
  return w.take();
}

// Passes --force to savePrivateKey and prints only the public half, as hex, on standard output.
int runKeygen(const Args& a) {
  auto out = a.need("out");
  if (!out) return fail("keygen", out.error().what(), kExitUsage);
  auto key = tb::crypto::ed25519Generate();
  if (auto s = savePrivateKey(*out, key, a.flag("force")); !s) return fail("keygen", s.error().what());
  std::printf("%s\n", tb::hexEncode(key.publicKey).c_str());
  return kExitOK;
}

int runIssue(const Args& a) {
  const std::string cmd = "issue";
  tb::authz::recoverRequest r;
  auto keyPath = a.need("key");
  if (!keyPath) return fail(cmd, keyPath.error().what(), kExitUsage);
  // All six target and relayer options are checked before any is read, so the dereferences of
  // get() below always find a value.
  for (const char* name : {"target-host", "target-uuid", "target-ip", "relayer-uuid", "relayer-host", "relayer-ip"})
    if (auto v = a.need(name); !v) return fail(cmd, v.error().what(), kExitUsage);
  r.RecoveryTargetHostname = *a.get("target-host");
  // TargetHostname starts equal to the signed target host. runRelay fills it the same way when a
  // capability lacks it.
  r.TargetHostname = r.RecoveryTargetHostname;
  r.RecoveryTargetUUID = *a.get("target-uuid");
  r.RecoveryTargetIP = *a.get("target-ip");
  r.RecoveryPeerUUID = *a.get("relayer-uuid");
  r.RecoveryPeerHostname = *a.get("relayer-host");
  r.RecoveryPeerIP = *a.get("relayer-ip");

  if (auto pub = a.get("relayer-pub")) {
    auto raw = tb::hexDecode(*pub);
    // An Ed25519 public key is 32 bytes, so exactly 64 hex digits are accepted, and the stored
    // form is lowercased.
    if (!raw || raw->size() != 32) return fail(cmd, "--relayer-pub: expected 64 hexadecimal digits", kExitUsage);
    r.RecoveryPeerPublicKey = tb::toLowerAscii(*pub);
  } else if (auto path = a.get("relayer-key")) {
    auto k = loadPrivateKey(*path);
    if (!k) return fail(cmd, k.error().what());
    r.RecoveryPeerPublicKey = tb::hexEncode(k->publicKey);
  } else {
    return fail(cmd, "missing --relayer-pub (or --relayer-key)", kExitUsage);
  }

  auto org = a.needInt("org");
  if (!org) return fail(cmd, org.error().what(), kExitUsage);
  // Zero and negative organisation numbers are refused.
  if (*org <= 0) return fail(cmd, "--org must be a positive organisation number", kExitUsage);
  r.RecoveryOrgID = *org;

  r.RecoveryOperation = a.getOr("operation", "recover");
  r.RecoveryOSFamily = a.getOr("os-family", "");
  r.RecoveryTargetVersion = a.getOr("target-version", "");
  // A recover capability carries no selector, while a self_rescue capability needs both parts. Any
  // other operation is refused.
  if (r.RecoveryOperation == "recover") {
    if (!r.RecoveryOSFamily.empty() || !r.RecoveryTargetVersion.empty())
      return fail(cmd, "a recover capability carries no --os-family/--target-version", kExitUsage);
  } else if (r.RecoveryOperation == "self_rescue") {
    if (r.RecoveryOSFamily.empty() || r.RecoveryTargetVersion.empty())
      return fail(cmd, "a self_rescue capability needs --os-family and --target-version", kExitUsage);
  } else {
    return fail(cmd, "--operation must be recover or self_rescue", kExitUsage);
  }

  int64_t now = tb::unixNow();
  // When --expiry is present it replaces --expires-in entirely. Only --expires-in is checked for a
  // negative value.
  if (auto abs = a.get("expiry")) {
    auto e = a.intOr("expiry", 0);
    if (!e) return fail(cmd, e.error().what(), kExitUsage);
    r.RecoveryExpiry = *e;
    (void)abs;
  } else {
    auto in = a.intOr("expires-in", 600);
    if (!in) return fail(cmd, in.error().what(), kExitUsage);
    if (*in < 0) return fail(cmd, "--expires-in must not be negative", kExitUsage);
    // With the default of 600, a capability issued at now = 1000 expires at 1600.
    r.RecoveryExpiry = now + *in;
  }
  // Both forms are capped at now + 3600. A past expiry only draws a warning, so an expired
  // capability is still printed.
  if (r.RecoveryExpiry > now + kMaxCapabilityLifetime)
    return fail(cmd, "a capability may expire at most 3600 s from now", kExitUsage);
  if (r.RecoveryExpiry < now) std::fprintf(stderr, "tb-peer issue: warning: the capability has already expired\n");

  // The default id is "cap-" followed by a random UUID.
  r.RecoveryCapabilityID = a.getOr("id", "cap-" + randomUUID());

  auto key = loadPrivateKey(*keyPath);
  if (!key) return fail(cmd, key.error().what());
  // The authority signs recoveryCapabilityCanonical of the fields set so far. This signature is
  // hex, while the relayer signature added later is base64.
  r.RecoverySignature =
      tb::hexEncode(tb::crypto::ed25519Sign(key->privateKey, tb::authz::recoveryCapabilityCanonical(r)));
  // Set after signing, so the signature was made while this field was still empty.
  r.RecoveryServerPublicKey = tb::hexEncode(key->publicKey);
  // Printed without ts and relayer_signature, which the relaying peer adds.
  std::printf("%s\n", encodeRequest(r, false).c_str());
  return kExitOK;
}

int runRelay(const Args& a, bool selfRescue) {
  const std::string cmd = selfRescue ? "self-rescue" : "recover";
  auto capPath = a.need("capability");
  if (!capPath) return fail(cmd, capPath.error().what(), kExitUsage);
  auto keyPath = a.need("key");
  if (!keyPath) return fail(cmd, keyPath.error().what(), kExitUsage);
  auto text = readInput(*capPath);
  if (!text) return fail(cmd, text.error().what());
  // The service's own decoder, so what is signed here is what it will verify.
  auto decoded = tb::authz::decodeRecoverRequest(*text);
  if (!decoded) return fail(cmd, "capability is not a valid request document: " + decoded.error().what());
  tb::authz::recoverRequest r = *decoded;
  if (r.RecoverySignature.empty()) return fail(cmd, "capability carries no recovery_signature");

  auto key = loadPrivateKey(*keyPath);
  if (!key) return fail(cmd, key.error().what());
  // Refuses to sign with any key other than the relayer key the capability names.
  auto named = tb::hexDecode(tb::trimSpace(r.RecoveryPeerPublicKey));
  if (!named || *named != key->publicKey)
    return fail(cmd, "--key is not the relayer key the capability names (recovery_peer_public_key)");

  // A recover capability cannot be relayed as a self-rescue, nor a self-rescue capability as a
  // recover.
  std::string expectedOp = selfRescue ? "self_rescue" : "recover";
  if (r.RecoveryOperation != expectedOp)
    return fail(cmd, "capability is for operation \"" + r.RecoveryOperation + "\", not " + expectedOp);

  // --ts signs a chosen request time. By default the current Unix time is used.
  auto ts = a.intOr("ts", tb::unixNow());
  if (!ts) return fail(cmd, ts.error().what(), kExitUsage);
  r.Timestamp = *ts;
  if (r.TargetHostname.empty()) r.TargetHostname = r.RecoveryTargetHostname;
  // The relayer signs recoveryRequestCanonical of r only after Timestamp and TargetHostname have
  // their final values. This signature is base64-encoded.
  r.RelayerSignature =
      tb::base64Encode(tb::crypto::ed25519Sign(key->privateKey, tb::authz::recoveryRequestCanonical(r)));

  // The self-rescue body may ask for a different os_family or target_version from the signed
  // selector. These values are kept apart from r and so are not part of either signature computed
  // above.
  std::string osFamily = a.getOr("os-family", r.RecoveryOSFamily);
  std::string targetVersion = a.getOr("target-version", r.RecoveryTargetVersion);
  std::string body = selfRescue ? encodeRequest(r, true, &osFamily, &targetVersion) : encodeRequest(r, true);

  HeaderList headers{{"Content-Type", "application/json"}};
  if (a.flag("scope-claim")) {
    auto apiKey = a.need("api-key");
    if (!apiKey) return fail(cmd, "--scope-claim needs --api-key", kExitUsage);
    // The claim names the target host (--hostname, otherwise the signed target host) and the
    // "__recover__" scope. Its headers are appended to the request.
    auto claim = scopeClaimFromArgs(a, *apiKey, a.getOr("hostname", r.RecoveryTargetHostname), "__recover__");
    if (!claim) return fail(cmd, claim.error().what(), kExitUsage);
    headers.insert(headers.end(), claim->begin(), claim->end());
  }

  // Without --server, the request goes to the capability's recovery_target_ip, trimmed.
  std::string server = a.getOr("server", std::string(tb::trimSpace(r.RecoveryTargetIP)));
  if (server.empty()) return fail(cmd, "missing --server (the capability names no target address)", kExitUsage);
  auto port = a.intOr("port", kPeerPort);
  if (!port) return fail(cmd, port.error().what(), kExitUsage);
  std::string url = baseURL(server, static_cast<int>(*port)) + (selfRescue ? "/self-rescue" : "/recover");

  Client client;
  RequestOptions opts;
  // The target answers a self-rescue only when its rescue script has finished,
  // which may take ten minutes; nothing arrives meanwhile.
  opts.timeoutSeconds = selfRescue ? 900 : 120;
  // Stall detection is off for a self-rescue, so only the 900-second overall timeout ends the
  // wait.
  opts.stallSeconds = selfRescue ? 0 : 60;
  auto reply = client.request("POST", url, headers, body, opts);
  if (!reply) return fail(cmd, reply.error().what());
  // The reply body is printed whatever the status, with a newline added when it lacks one, before
  // the status decides the exit code.
  std::fwrite(reply->body.data(), 1, reply->body.size(), stdout);
  if (!reply->body.empty() && reply->body.back() != '\n') std::fputc('\n', stdout);
  if (reply->status != 200) return fail(cmd, "refused: " + describe(*reply));
  if (selfRescue) {
    bool ok = false;
    // The decode result is not checked, so ok stays false unless the body sets it to true.
    tb::json::decode(reply->body, {tb::json::field("ok", &ok)});
    if (!ok) return fail(cmd, "the rescue ran but did not succeed");
  }
  return kExitOK;
}

// Shared by both relay commands. Only recover gets the scope-claim options, and only self-rescue
// gets the selector overrides.
std::vector<Opt> relayOptions(bool selfRescue) {
  std::vector<Opt> o = {
      {"capability", "FILE", "capability JSON from 'tb-peer issue' (- for standard input)"},
      {"key", "FILE", "the relayer's private key (the one the capability names)"},
      {"server", "ADDR", "target address, host[:port] (default: recovery_target_ip)"},
      {"port", "N", "target port (default 47778)"},
      {"ts", "UNIX", "request time to sign (default: now)"},
  };
  if (selfRescue) {
    o.push_back({"os-family", "NAME", "os_family to ask for (default: the signed selector)"});
    o.push_back({"target-version", "V", "target_version to ask for (default: the signed selector)"});
  } else {
    auto claim = scopeClaimOptions();
    o.push_back({"scope-claim", "", "add a \"__recover__\" scope claim (needed from outside the target's subnet)"});
    o.push_back({"api-key", "KEY", "the target's api_key, for the scope claim"});
    o.push_back({"hostname", "NAME", "the target's configured host name (default: recovery_target_hostname)"});
    o.insert(o.end(), claim.begin(), claim.end());
  }
  o.push_back({"help", "", "show this help"});
  return o;
}

}  // namespace

Command keygenCommand() {
  return {"keygen", "make an Ed25519 key pair",
          "Makes a new Ed25519 key pair. The public key is printed in hexadecimal (the form\n"
          "config.json pins as recovery_authority_public_key); the private key (its 32-byte\n"
          "seed, hexadecimal) is written to --out with mode 0600.",
          {{"out", "FILE", "where to write the private key"},
           {"force", "", "replace an existing file"},
           {"help", "", "show this help"}},
          runKeygen};
}

// commandHelp prints the options in the order of this table.
Command issueCommand() {
  return {"issue", "sign a recovery capability as the recovery authority",
          "Signs a capability as the recovery authority and prints it as JSON, ready for\n"
          "'tb-peer recover' or 'tb-peer self-rescue' on the relaying peer.",
          {{"key", "FILE", "the authority's private key"},
           {"target-host", "NAME", "target's host name (its config.json hostname)"},
           {"target-uuid", "UUID", "target's agent_id"},
           {"target-ip", "IP", "target's address"},
           {"relayer-uuid", "UUID", "relaying peer's agent id"},
           {"relayer-host", "NAME", "relaying peer's host name"},
           {"relayer-ip", "IP", "address the relayer's request will come from"},
           {"relayer-pub", "HEX", "relayer's public key"},
           {"relayer-key", "FILE", "or: take the relayer's public key from its private key file"},
           {"org", "N", "organisation number (> 0)"},
           {"operation", "OP", "recover (default) or self_rescue"},
           {"os-family", "NAME", "self_rescue selector, e.g. linux"},
           {"target-version", "V", "self_rescue selector, the agent version to reach"},
           {"expires-in", "SECONDS", "lifetime, at most 3600 (default 600)"},
           {"expiry", "UNIX", "or: absolute expiry in Unix seconds"},
           {"id", "TEXT", "capability identifier (default: cap-<random uuid>)"},
           {"help", "", "show this help"}},
          runIssue};
}

Command recoverCommand() {
  return {"recover", "relay a guarded restart to a target",
          "Adds the request time and the relayer's signature to a capability and POSTs it to\n"
          "http://TARGET:47778/recover. Prints the reply; exits 1 when the target refuses.",
          relayOptions(false), [](const Args& a) { return runRelay(a, false); }};
}

Command selfRescueCommand() {
  return {"self-rescue", "relay a self-rescue to a target on the same subnet",
          "Adds the request time and the relayer's signature to a self_rescue capability and\n"
          "POSTs it with os_family/target_version to http://TARGET:47778/self-rescue. Waits for\n"
          "the rescue and prints its result; exits 1 on a refusal or a rescue that failed.",
          relayOptions(true), [](const Args& a) { return runRelay(a, true); }};
}

// "-" reads all of standard input, so the output of issue can be piped straight into recover or
// self-rescue.
tb::Result<std::string> readInput(const std::string& path) {
  if (path == "-") {
    std::string s((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return s;
  }
  return tb::fs::readFile(path);
}

}  // namespace tbpeer
