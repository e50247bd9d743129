// The /recover and /self-rescue request bodies, then the capability checks that
// read the decoded fields (hex keys, Base64 proof, addresses, selectors). The
// checks used here touch no state; the replay ledger has its own target.
#include <chrono>

#include "authz/capability.h"
#include "authz/request.h"
#include "common.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = tb::fuzz::asText(data, size);

  // Invalid UTF-8 in the body never reaches a field as it came.
  if (auto sr = tb::authz::decodeSelfRescueRequest(in)) {
    FUZZ_CHECK(tb::fuzz::isValidUTF8(sr->OSFamily) && tb::fuzz::isValidUTF8(sr->TargetVersion) &&
               tb::fuzz::isValidUTF8(sr->ServerURL));
  }

  auto r = tb::authz::decodeRecoverRequest(in);
  if (!r) return 0;
  for (const std::string* f :
       {&r->TargetHostname, &r->Sig, &r->RecoveryCapabilityID, &r->RecoveryPeerUUID, &r->RecoveryPeerHostname,
        &r->RecoveryPeerIP, &r->RecoveryPeerPublicKey, &r->RecoveryTargetUUID, &r->RecoveryTargetHostname,
        &r->RecoveryTargetIP, &r->RecoveryOperation, &r->RecoveryOSFamily, &r->RecoveryTargetVersion,
        &r->RecoverySignature, &r->RecoveryServerPublicKey, &r->RelayerSignature})
    FUZZ_CHECK(tb::fuzz::isValidUTF8(*f));

  static const tb::config::Config cfg = [] {
    tb::config::Config c;
    c.Hostname = "host-a";
    c.AgentUUID = "3f0d8a4e-1b2c-4d5e-8f90-a1b2c3d4e5f6";
    c.RecoveryAuthorityPublicKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    return c;
  }();
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  for (std::string_view op : {"recover", "self_rescue"}) {
    for (std::string_view caller : {"192.0.2.10", "::ffff:192.0.2.10", "fe80::1%eth0"}) {
      auto st = tb::authz::checkRecoveryCapabilityRequest(&cfg, caller, op, now, *r);
      FUZZ_CHECK(st || !st.error().message.empty());
    }
  }
  auto unprovisioned = tb::authz::checkRecoveryCapabilityRequest(nullptr, "192.0.2.10", "recover", now, *r);
  FUZZ_CHECK(!unprovisioned);
  return 0;
}
