/*
 * Drives both validation entry points against requests signed by a Python helper, with a fixed
 * clock and a replay ledger redirected into a temporary directory. One table-driven test walks
 * every check in its numbered order, and a second test covers single use. Each case edits a base
 * request either before signing, so the signatures cover the change, or after signing, so the
 * change must be caught. It can also alter the config, the caller address or the expected
 * operation before the result is compared with one exact error message.
 */
#include "authz/capability.h"

#include <gtest/gtest.h>

#include <functional>

#include "authz/ledger.h"
#include "authz/test_util.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "config/slots.h"

namespace tb::authz {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// A fixed "now" keeps the expiry and timestamp bounds exact, for example expiry kNow+3600 passes
// while kNow+3601 fails.
constexpr int64_t kNow = 1'900'000'000;
const system_clock::time_point kNowTP{seconds(kNow)};
// Distinct seeds for the authority, a second authority and the relayer, handed to the signing
// helper.
const std::string kAuthoritySeed(64, 'a');
const std::string kOtherAuthoritySeed(64, 'b');
const std::string kRelayerSeed(64, 'c');

// ASCII-only uppercasing ('a' is 97, minus 32 gives 'A' at 65), used to show that hex keys and
// signatures are accepted in capitals.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Every field is set to agree with cfg() and the default caller, so an unmodified request passes
// all checks. The timestamp is 5s old, the expiry is 600s ahead, and the selectors stay empty as
// "recover" requires.
recoverRequest baseRequest(std::string id) {
  recoverRequest r;
  r.TargetHostname = "NAS-01";
  r.Timestamp = kNow - 5;
  // Callers pass "cap-" plus a distinct case name, so each accepted case claims its own ledger
  // entry. A shared ID would make later accepted cases fail with kErrAlreadyUsed.
  r.RecoveryCapabilityID = std::move(id);
  r.RecoveryOrgID = 42;
  r.RecoveryPeerUUID = "Peer-UUID";
  r.RecoveryPeerHostname = "relay.lan";
  r.RecoveryPeerIP = "192.0.2.10";
  r.RecoveryTargetUUID = "agent-uuid-1";
  r.RecoveryTargetHostname = "NAS-01";
  r.RecoveryTargetIP = "192.0.2.20";
  r.RecoveryOperation = "recover";
  r.RecoveryExpiry = kNow + 600;
  return r;
}

class CapabilityTest : public ::testing::Test {
 protected:
  // Points the replay ledger at a file inside this test's temp dir and clears any in-memory ledger
  // state. That way claims never leak between tests or into the real state path.
  void SetUp() override {
    ledgerPath_ = dir_.path + "/state/recovery-capability-replay.json";
    slots().recoveryReplayPathFn = [p = ledgerPath_] { return p; };
    resetLedgerForTest();
  }
  // Restores the default slots so the redirected ledger path does not outlive the fixture.
  void TearDown() override { installDefaultSlots(); }

  // The config matches baseRequest's hostname and agent UUID. The pinned key is passed in because
  // it is only known after signing.
  config::Config cfg(const std::string& authorityKeyHex) const {
    config::Config c;
    c.Hostname = "NAS-01";
    c.AgentUUID = "agent-uuid-1";
    c.RecoveryAuthorityPublicKey = authorityKeyHex;
    c.APIKey = "k";
    return c;
  }

  testing::TempDir dir_;
  std::string ledgerPath_;
};

struct Case {
  std::string name;
  std::string want;  // "" = accepted
  // Runs on the request before it is signed, so the capability and relayer signatures still verify
  // and only the targeted check can fail.
  std::function<void(recoverRequest&)> pre = nullptr;   // before signing
  // Runs on the decoded, already-signed request, either to break a signature or to change a field
  // that a signature may not cover.
  std::function<void(recoverRequest&)> post = nullptr;  // after signing
  std::function<void(config::Config&)> conf = nullptr;
  // The default caller equals baseRequest's RecoveryPeerIP, so check 5 passes unless a case
  // changes one side.
  std::string caller = "192.0.2.10";
  std::string op = "recover";
  bool nullConfig = false;
  // Signs with kOtherAuthoritySeed, so the capability signature fails against the pinned key of
  // the first authority.
  bool otherAuthority = false;
};

// Expects each case to stop at the named check. For example "unprovisioned beats a broken request"
// sets org 0 as well as clearing the agent ID, yet must report check 1.
TEST_F(CapabilityTest, ChecksInOrder) {
  // The comments inside the table are check numbers. The boundary cases (expiry now and now+3600,
  // timestamp now and now-120) show that the limits are inclusive. INT64_MAX and INT64_MIN show
  // that out-of-range values are rejected without overflow.
  const std::vector<Case> cases = {
      {.name = "valid", .want = ""},
      // 1
      {.name = "no config", .want = kErrNotProvisioned, .nullConfig = true},
      {.name = "no authority key", .want = kErrNotProvisioned,
       .conf = [](config::Config& c) { c.RecoveryAuthorityPublicKey.clear(); }},
      {.name = "no agent id", .want = kErrNotProvisioned, .conf = [](config::Config& c) { c.AgentUUID.clear(); }},
      {.name = "unprovisioned beats a broken request", .want = kErrNotProvisioned,
       .post = [](recoverRequest& r) { r.RecoveryOrgID = 0; }, .conf = [](config::Config& c) { c.AgentUUID.clear(); }},
      // 2
      {.name = "empty id", .want = kErrScopeOrExpiry, .pre = [](recoverRequest& r) { r.RecoveryCapabilityID.clear(); }},
      {.name = "org 0", .want = kErrScopeOrExpiry, .pre = [](recoverRequest& r) { r.RecoveryOrgID = 0; }},
      {.name = "org negative", .want = kErrScopeOrExpiry, .pre = [](recoverRequest& r) { r.RecoveryOrgID = -1; }},
      {.name = "operation case", .want = kErrScopeOrExpiry, .pre = [](recoverRequest& r) { r.RecoveryOperation = "Recover"; }},
      {.name = "operation space", .want = kErrScopeOrExpiry, .pre = [](recoverRequest& r) { r.RecoveryOperation = " recover"; }},
      {.name = "other operation", .want = kErrScopeOrExpiry,
       .pre = [](recoverRequest& r) { r.RecoveryOperation = "self_rescue"; }},
      {.name = "expiry now-1", .want = kErrScopeOrExpiry, .pre = [](recoverRequest& r) { r.RecoveryExpiry = kNow - 1; }},
      {.name = "expiry now", .want = "", .pre = [](recoverRequest& r) { r.RecoveryExpiry = kNow; }},
      {.name = "expiry now+3600", .want = "", .pre = [](recoverRequest& r) { r.RecoveryExpiry = kNow + 3600; }},
      {.name = "expiry now+3601", .want = kErrScopeOrExpiry, .pre = [](recoverRequest& r) { r.RecoveryExpiry = kNow + 3601; }},
      {.name = "expiry max", .want = kErrScopeOrExpiry, .pre = [](recoverRequest& r) { r.RecoveryExpiry = INT64_MAX; }},
      // 3
      {.name = "ts 1s ahead", .want = kErrTimestamp, .pre = [](recoverRequest& r) { r.Timestamp = kNow + 1; }},
      {.name = "ts now", .want = "", .pre = [](recoverRequest& r) { r.Timestamp = kNow; }},
      {.name = "ts 120s old", .want = "", .pre = [](recoverRequest& r) { r.Timestamp = kNow - 120; }},
      {.name = "ts 121s old", .want = kErrTimestamp, .pre = [](recoverRequest& r) { r.Timestamp = kNow - 121; }},
      {.name = "ts min", .want = kErrTimestamp, .pre = [](recoverRequest& r) { r.Timestamp = INT64_MIN; }},
      // 4
      {.name = "target host name any case", .want = "",
       .pre = [](recoverRequest& r) { r.TargetHostname = r.RecoveryTargetHostname = "nas-01"; },
       .conf = [](config::Config& c) { c.AgentUUID = "AGENT-UUID-1"; }},
      {.name = "kelvin sign folds to k", .want = "",
       .pre = [](recoverRequest& r) { r.TargetHostname = r.RecoveryTargetHostname = "\xe2\x84\xaaiosk"; },
       .conf = [](config::Config& c) { c.Hostname = "KIOSK"; }},
      {.name = "TargetHostname differs", .want = kErrTarget, .pre = [](recoverRequest& r) { r.TargetHostname = "NAS-02"; }},
      {.name = "TargetHostname untrimmed", .want = kErrTarget, .pre = [](recoverRequest& r) { r.TargetHostname = "NAS-01 "; }},
      {.name = "target host name differs", .want = kErrTarget,
       .pre = [](recoverRequest& r) { r.RecoveryTargetHostname = "NAS-02"; }},
      {.name = "target uuid differs", .want = kErrTarget, .pre = [](recoverRequest& r) { r.RecoveryTargetUUID = "agent-uuid-2"; }},
      // 5
      {.name = "other caller", .want = kErrPeerIdentity, .caller = "192.0.2.11"},
      {.name = "mapped peer address", .want = "", .pre = [](recoverRequest& r) { r.RecoveryPeerIP = "::ffff:192.0.2.10"; }},
      {.name = "mapped caller address", .want = "", .caller = "::ffff:192.0.2.10"},
      {.name = "spaces around both", .want = "", .pre = [](recoverRequest& r) { r.RecoveryPeerIP = " 192.0.2.10\t"; },
       .caller = " 192.0.2.10 "},
      {.name = "ipv6 peer", .want = "", .pre = [](recoverRequest& r) { r.RecoveryPeerIP = "2001:db8::1"; },
       .caller = "2001:DB8:0::1"},
      {.name = "zone-suffixed caller", .want = kErrPeerIdentity, .pre = [](recoverRequest& r) { r.RecoveryPeerIP = "fe80::1"; },
       .caller = "fe80::1%eth0"},
      {.name = "leading zero", .want = kErrPeerIdentity, .pre = [](recoverRequest& r) { r.RecoveryPeerIP = "192.0.2.010"; }},
      {.name = "empty peer address", .want = kErrPeerIdentity, .pre = [](recoverRequest& r) { r.RecoveryPeerIP.clear(); }},
      {.name = "ipv6 is not the ipv4", .want = kErrPeerIdentity,
       .pre = [](recoverRequest& r) { r.RecoveryPeerIP = "::192.0.2.10"; }},
      // 6, 7
      {.name = "recover with os family", .want = kErrRecoverSelectors,
       .pre = [](recoverRequest& r) { r.RecoveryOSFamily = "linux"; }},
      {.name = "recover with version", .want = kErrRecoverSelectors,
       .pre = [](recoverRequest& r) { r.RecoveryTargetVersion = "1.3.31"; }},
      {.name = "self-rescue without version", .want = kErrMissingSelectors,
       .pre = [](recoverRequest& r) { r.RecoveryOperation = "self_rescue"; r.RecoveryOSFamily = "linux"; },
       .op = "self_rescue"},
      {.name = "self-rescue without family", .want = kErrMissingSelectors,
       .pre = [](recoverRequest& r) { r.RecoveryOperation = "self_rescue"; r.RecoveryTargetVersion = "1.3.31"; },
       .op = "self_rescue"},
      {.name = "self-rescue", .want = "",
       .pre = [](recoverRequest& r) {
         // At this layer the selectors are only required to be present, so a capitalised family is
         // accepted.
         r.RecoveryOperation = "self_rescue";
         r.RecoveryOSFamily = "Linux";
         r.RecoveryTargetVersion = "1.3.31";
       },
       .op = "self_rescue"},
      // 8, 9
      {.name = "pinned key not hex", .want = kErrPinnedAuthority,
       .conf = [](config::Config& c) { c.RecoveryAuthorityPublicKey = "zz" + c.RecoveryAuthorityPublicKey.substr(2); }},
      {.name = "pinned key short", .want = kErrPinnedAuthority,
       .conf = [](config::Config& c) { c.RecoveryAuthorityPublicKey.resize(62); }},
      {.name = "pinned key in capitals", .want = "",
       .pre = [](recoverRequest& r) { r.RecoveryServerPublicKey = "set-below"; },
       .conf = [](config::Config& c) { c.RecoveryAuthorityPublicKey = upper(c.RecoveryAuthorityPublicKey); }},
      {.name = "pin mismatch", .want = kErrPinMismatch, .post = [](recoverRequest& r) { r.RecoveryServerPublicKey = std::string(64, '0'); }},
      // 10
      {.name = "other authority", .want = kErrCapabilitySignature, .otherAuthority = true},
      {.name = "capability field changed", .want = kErrCapabilitySignature,
       .post = [](recoverRequest& r) { r.RecoveryExpiry -= 1; }},
      {.name = "capability signature not hex", .want = kErrCapabilitySignature,
       .post = [](recoverRequest& r) { r.RecoverySignature[0] = 'x'; }},
      {.name = "capability signature truncated", .want = kErrCapabilitySignature,
       .post = [](recoverRequest& r) { r.RecoverySignature.resize(126); }},
      {.name = "capability signature in capitals", .want = "",
       .post = [](recoverRequest& r) { r.RecoverySignature = upper(r.RecoverySignature); }},
      // 11
      {.name = "signed relayer key too short", .want = kErrRelayerKey,
       .pre = [](recoverRequest& r) { r.RecoveryPeerPublicKey = "abcd"; }},
      // 12
      {.name = "timestamp changed", .want = kErrRelayerProof, .post = [](recoverRequest& r) { r.Timestamp -= 1; }},
      {.name = "relayer signature not base64", .want = kErrRelayerProof,
       .post = [](recoverRequest& r) { r.RelayerSignature[3] = '-'; }},
      {.name = "relayer signature unpadded", .want = kErrRelayerProof,
       .post = [](recoverRequest& r) { r.RelayerSignature.resize(r.RelayerSignature.size() - 2); }},
      {.name = "relayer signature zeros", .want = kErrRelayerProof,
       .post = [](recoverRequest& r) { r.RelayerSignature = base64Encode(std::string(64, '\0')); }},
      {.name = "relayer signature with line breaks", .want = "",
       .post = [](recoverRequest& r) { r.RelayerSignature.insert(40, "\r\n").insert(10, "\n"); }},
  };

  // The expected authority key is only known once Python has derived it.
  std::vector<testing::SignJob> jobs;
  // Builds one signing job per case after its pre edit, in table order, so result i belongs to
  // case i.
  for (const auto& c : cases) {
    recoverRequest r = baseRequest("cap-" + c.name);
    if (c.pre) c.pre(r);
    jobs.push_back({c.otherAuthority ? kOtherAuthoritySeed : kAuthoritySeed, kRelayerSeed, r});
  }
  // All cases are signed in a single helper call rather than one call per case.
  auto signedReqs = testing::signWithPython(jobs);
  ASSERT_EQ(signedReqs.size(), cases.size());
  // The pinned key comes from case 0 ("valid"), which uses kAuthoritySeed like every case except
  // "other authority".
  const std::string authorityKey = signedReqs[0].authorityPublicKey;

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto decoded = decodeRecoverRequest(signedReqs[i].body);
    ASSERT_TRUE(decoded) << c.name;
    recoverRequest r = *decoded;
    // Replaces the placeholder with the lower-case key, so "pinned key in capitals" requires check
    // 9's comparison to ignore case against the uppercased pin.
    if (r.RecoveryServerPublicKey == "set-below") r.RecoveryServerPublicKey = authorityKey;  // lower case
    if (c.post) c.post(r);
    config::Config conf = cfg(authorityKey);
    if (c.conf) c.conf(conf);
    // A nullConfig case passes nullptr to exercise the unprovisioned branch. All other cases get a
    // fresh config per case, so conf edits never carry over.
    auto st = validateRecoveryCapabilityRequest(c.nullConfig ? nullptr : &conf, c.caller, c.op, kNowTP, r);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message;
    } else {
      // ASSERT stops here on an unexpected success, so the next line never reads error() from a
      // passing status.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message, c.want) << c.name;
    }
  }
}

TEST_F(CapabilityTest, SingleUseAndFailuresConsumeNothing) {
  // A single valid request whose capability ID is claimed at most once in this test.
  auto signedReqs = testing::signWithPython({{kAuthoritySeed, kRelayerSeed, baseRequest("cap-once")}});
  auto r = decodeRecoverRequest(signedReqs[0].body);
  ASSERT_TRUE(r);
  const config::Config conf = cfg(signedReqs[0].authorityPublicKey);

  // A request failing the relayer proof leaves the capability available.
  recoverRequest forged = *r;
  // A 64-byte signature that the relayer never produced, so the request fails at check 12, after
  // every other check has passed.
  forged.RelayerSignature = base64Encode(std::string(64, '\1'));
  auto st = validateRecoveryCapabilityRequest(&conf, "192.0.2.10", "recover", kNowTP, forged);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kErrRelayerProof);
  // The ledger file is still absent, which shows that a request failing any earlier check records
  // no claim.
  EXPECT_FALSE(fs::exists(ledgerPath_));

  // The first genuine use claims "cap-once".
  EXPECT_TRUE(validateRecoveryCapabilityRequest(&conf, "192.0.2.10", "recover", kNowTP, *r));
  // The same request one second later, still inside the timestamp window, is refused only because
  // of the stored claim.
  st = validateRecoveryCapabilityRequest(&conf, "192.0.2.10", "recover", kNowTP + seconds(1), *r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kErrAlreadyUsed);

  // Another relayer presenting the same capability fails before the ledger.
  st = validateRecoveryCapabilityRequest(&conf, "192.0.2.99", "recover", kNowTP, *r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kErrPeerIdentity);
}

}  // namespace
}  // namespace tb::authz
