// health and scope-claim, plus the scope-claim helpers the fetch and recover
// commands share.
#include <cstdio>

#include "authz/locality.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "peer/commands.h"

namespace tbpeer {

// Builds a random version 4 UUID from 16 random bytes, written as lowercase-agnostic hex in
// 8-4-4-4-12 groups.
std::string randomUUID() {
  std::string b = tb::crypto::randomBytes(16);
  // Sets the high nibble of byte 6 to 4, which marks the version.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits of byte 8 to 10, which marks the variant.
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = tb::hexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// The claim is an HMAC under the api_key over "hostname|scope|target|tier|expiry". Target, tier
// and expiry are sent next to it, and the scope is not sent as a header. The expiry is signed as
// the exact text passed in.
HeaderList scopeClaimHeaders(const std::string& apiKey, const std::string& hostname, const std::string& scope,
                             const std::string& target, const std::string& tier, const std::string& expiryText) {
  std::string claim = tb::authz::hmacHex(apiKey, hostname + "|" + scope + "|" + target + "|" + tier + "|" + expiryText);
  return {{tb::authz::kScopeClaimHeader, claim},
          {tb::authz::kScopeTargetHeader, target},
          {tb::authz::kScopeTierHeader, tier},
          {tb::authz::kScopeExpiryHeader, expiryText}};
}

std::vector<Opt> scopeClaimOptions() {
  return {{"claim-target", "TEXT", "scope claim target (default tb-peer)"},
          {"claim-tier", "TIER", "same_org, same_site or relay_recovery (default)"},
          {"claim-expires-in", "SECONDS", "claim lifetime, at most 3600 (default 600)"}};
}

tb::Result<HeaderList> scopeClaimFromArgs(const Args& a, const std::string& apiKey, const std::string& hostname,
                                          const std::string& scope) {
  // The hostname is part of the signed text, so an empty one is refused rather than signed.
  if (hostname.empty()) return tb::fail("a scope claim needs the target's --hostname");
  auto in = a.intOr("claim-expires-in", 600);
  if (!in) return tb::fail(in.error());
  if (*in < 0 || *in > 3600) return tb::fail("--claim-expires-in must lie between 0 and 3600");
  // Defaults are target "tb-peer" and tier "relay_recovery". The expiry is the current Unix time
  // plus the lifetime; for example, 600 gives a claim that is valid for ten minutes.
  return scopeClaimHeaders(apiKey, hostname, scope, a.getOr("claim-target", "tb-peer"),
                           a.getOr("claim-tier", "relay_recovery"), std::to_string(tb::unixNow() + *in));
}

namespace {

// Signing is optional: headers are added only when --api-key is given.
int runHealth(const Args& a) {
  const std::string cmd = "health";
  auto port = a.intOr("port", kPeerPort);
  if (!port) return fail(cmd, port.error().what(), kExitUsage);
  HeaderList headers;
  if (auto key = a.get("api-key")) {
    std::string ts = std::to_string(tb::unixNow());
    headers.push_back({"X-TB-Timestamp", ts});
    // The signed message is "GET:/health:" followed by the timestamp, so the signature covers only
    // the method, path and time.
    headers.push_back({"X-TB-Signature", tb::crypto::hmacHex(*key, "GET:/health:" + ts)});
  }
  Client client;
  RequestOptions opts;
  opts.timeoutSeconds = 30;
  auto reply = client.request("GET", baseURL(a.getOr("server", "127.0.0.1"), static_cast<int>(*port)) + "/health",
                              headers, {}, opts);
  if (!reply) return fail(cmd, reply.error().what());
  // The body is printed even for a refused request, so the peer's own explanation is shown before
  // the failure.
  std::fwrite(reply->body.data(), 1, reply->body.size(), stdout);
  if (reply->status != 200) return fail(cmd, "refused: " + describe(*reply));
  return kExitOK;
}

int runScopeClaim(const Args& a) {
  const std::string cmd = "scope-claim";
  for (const char* name : {"api-key", "hostname", "scope"})
    if (auto v = a.need(name); !v) return fail(cmd, v.error().what(), kExitUsage);
  std::string tier = a.getOr("tier", "relay_recovery");
  // Only these three tier names are accepted; scope-claim does not check the tier given through
  // --claim-tier.
  if (tier != "same_org" && tier != "same_site" && tier != "relay_recovery")
    return fail(cmd, "--tier must be same_org, same_site or relay_recovery", kExitUsage);
  std::string expiry;
  if (auto e = a.get("expiry")) {
    // The value is checked only to be an integer; the original text, not a reformatted number, is
    // what gets signed.
    if (!tb::parseInt64(*e)) return fail(cmd, "--expiry: not an integer: " + *e, kExitUsage);
    expiry = *e;  // signed exactly as given ("+" sign included)
  } else {
    auto in = a.intOr("expires-in", 600);
    if (!in) return fail(cmd, in.error().what(), kExitUsage);
    if (*in < 0 || *in > 3600) return fail(cmd, "--expires-in must lie between 0 and 3600", kExitUsage);
    expiry = std::to_string(tb::unixNow() + *in);
  }
  // Prints each header as "Name: value", ready to pass to another client.
  for (const auto& [k, v] :
       scopeClaimHeaders(*a.get("api-key"), *a.get("hostname"), *a.get("scope"), a.getOr("target", "tb-peer"), tier, expiry))
    std::printf("%s: %s\n", k.c_str(), v.c_str());
  return kExitOK;
}

}  // namespace

// Declares the health command, its help text and options.
Command healthCommand() {
  return {"health", "probe a peer's /health",
          "GETs http://SERVER:47778/health and prints the reply. With --api-key the request\n"
          "carries X-TB-Timestamp and X-TB-Signature (HMAC-SHA256 of \"GET:/health:<ts>\"), which\n"
          "a service started with TB_RECOVER_HMAC_ENABLED=true requires.",
          {{"server", "ADDR", "peer address, host[:port] (default 127.0.0.1)"},
           {"port", "N", "peer port (default 47778)"},
           {"api-key", "KEY", "sign the request with the peer's api_key"},
           {"help", "", "show this help"}},
          runHealth};
}

// Declares the scope-claim command, its help text and options.
Command scopeClaimCommand() {
  return {"scope-claim", "print the four relay scope-claim headers",
          "Prints X-TB-Scope-Claim, -Target, -Tier and -Expiry for a scope on a host: the\n"
          "HMAC-SHA256 under the host's api_key of hostname|scope|target|tier|expiry.\n"
          "Scopes: \"__recover__\" for /recover, the file name for /cached-installer/.",
          {{"api-key", "KEY", "the host's api_key"},
           {"hostname", "NAME", "the host's configured host name, exactly (case matters)"},
           {"scope", "SCOPE", "__recover__, or an installer file name"},
           {"target", "TEXT", "claim target (default tb-peer)"},
           {"tier", "TIER", "same_org, same_site or relay_recovery (default)"},
           {"expires-in", "SECONDS", "lifetime, at most 3600 (default 600)"},
           {"expiry", "TEXT", "or: the expiry text itself, signed as given"},
           {"help", "", "show this help"}},
          runScopeClaim};
}

}  // namespace tbpeer
