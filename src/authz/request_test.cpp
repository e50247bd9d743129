/*
 * Tests the decoders' rules on keys, duplicates, nulls, UTF-8, integer range and types. It then
 * pins both canonical forms with fixed vectors and checks them against an independent signer's
 * output for the same requests.
 */
#include "authz/request.h"

#include <gtest/gtest.h>

#include "authz/test_util.h"

namespace tb::authz {
namespace {

TEST(RecoverRequestDecode, KeysCaseInsensitiveLaterDuplicateWinsNullLeavesEmpty) {
  // Keys differing only in case bind to one member, so the second target_hostname overwrites the
  // first. An unknown key with a nested value is skipped.
  auto r = decodeRecoverRequest(R"({"TARGET_HOSTNAME":"nas-01","target_hostname":"NAS-02","Ts":17,
      "recovery_org_id":9223372036854775807,"recovery_expiry":-9223372036854775808,
      "recovery_capability_id":"c\u00e9\ud83d\ude00\n","sig":null,"unknown":[1,{"x":2}],
      "recovery_operation":"recover","recovery_operation":null} )");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->TargetHostname, "NAS-02");
  EXPECT_EQ(r->Timestamp, 17);
  // Both int64 extremes decode exactly.
  EXPECT_EQ(r->RecoveryOrgID, INT64_MAX);
  EXPECT_EQ(r->RecoveryExpiry, INT64_MIN);
  EXPECT_EQ(r->RecoveryCapabilityID, "c\xc3\xa9\xf0\x9f\x98\x80\n");
  // A null value leaves the member at its default empty string.
  EXPECT_EQ(r->Sig, "");
  EXPECT_EQ(r->RecoveryOperation, "recover");  // null leaves the earlier value alone
}

TEST(RecoverRequestDecode, NullDocumentIsEmptyRecord) {
  auto r = decodeRecoverRequest(" null ");
  ASSERT_TRUE(r);
  // Thirteen fields: an empty identifier, org 0, ten empty texts and expiry 0, so eleven
  // separators sit between the two zeros.
  EXPECT_EQ(recoveryCapabilityCanonical(*r), "|0|||||||||||0");
}

TEST(RecoverRequestDecode, InvalidUtf8BecomesReplacementCharacter) {
  auto r = decodeRecoverRequest("{\"recovery_peer_hostname\":\"a\xff\"}");
  ASSERT_TRUE(r);
  // The invalid byte becomes the three-byte UTF-8 form of U+FFFD.
  EXPECT_EQ(r->RecoveryPeerHostname, "a\xef\xbf\xbd");
}

TEST(RecoverRequestDecode, Failures) {
  const char* bad[] = {
      "[]", "\"x\"", "1", "true", "", "{", "{} x", "{}{}",
      R"({"ts":"5"})",                    // string for an integer
      R"({"ts":1.5})",                    // fraction
      R"({"ts":1e3})",                    // exponent
      R"({"recovery_expiry":9223372036854775808})",  // out of range
      R"({"recovery_org_id":-9223372036854775809})",
      R"({"target_hostname":5})",         // number for a text
      R"({"target_hostname":["a"]})",
      R"({"recovery_operation":true})",
  };
  // Each input fails as a non-object, a syntax error, trailing data, or a value of the wrong type
  // or range.
  for (const char* b : bad) EXPECT_FALSE(decodeRecoverRequest(b)) << b;
}

TEST(SelfRescueRequestDecode, SameDocumentTwoViews) {
  // "ts" is absent from the self-rescue field list, so its string value breaks only the recover
  // decoder. "Target_Version" matches without regard to case.
  const char* body = R"({"os_family":"linux","Target_Version":"1.3.31","server_url":"https://x","ts":"1"})";
  auto s = decodeSelfRescueRequest(body);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->OSFamily, "linux");
  EXPECT_EQ(s->TargetVersion, "1.3.31");
  EXPECT_EQ(s->ServerURL, "https://x");
  EXPECT_FALSE(decodeRecoverRequest(body));  // "ts" as a string
  EXPECT_FALSE(decodeSelfRescueRequest("[1]"));
  EXPECT_FALSE(decodeSelfRescueRequest(R"({"os_family":1})"));
}

recoverRequest sample() {
  recoverRequest r;
  // Fields set to "ignored" appear in neither canonical form, so they cannot change the signed
  // bytes.
  r.TargetHostname = "ignored";
  r.Timestamp = 1700000000;
  r.Sig = "ignored";
  r.RecoveryCapabilityID = "Cap-01";
  r.RecoveryOrgID = 42;
  // Padding and mixed case here separate the trimming capability form from the untrimmed request
  // form.
  r.RecoveryPeerUUID = " Peer-UUID ";
  r.RecoveryPeerHostname = "Relay.LAN ";
  r.RecoveryPeerIP = " 192.0.2.10\t";
  r.RecoveryPeerPublicKey = "ABCDEF";
  r.RecoveryTargetUUID = "Target-UUID";
  r.RecoveryTargetHostname = "NAS-01";
  r.RecoveryTargetIP = " 192.0.2.20";
  r.RecoveryOperation = "recover";
  r.RecoveryExpiry = 1700000600;
  r.RecoverySignature = "ignored";
  r.RecoveryServerPublicKey = "ignored";
  r.RelayerSignature = "ignored";
  return r;
}

TEST(CanonicalForms, Vectors) {
  struct Case {
    const char* name;
    void (*edit)(recoverRequest&);
    const char* capability;
    const char* request;
  };
  const Case cases[] = {
      {"trailing space host name, empty selectors", [](recoverRequest&) {},
       "Cap-01|42|peer-uuid|relay.lan|192.0.2.10|abcdef|target-uuid|nas-01|192.0.2.20|recover|||1700000600",
       "tb-recovery-v2|POST|/recover|Cap-01| peer-uuid |relay.lan |target-uuid|nas-01| 192.0.2.20|recover|||1700000000"},
      {"self-rescue path and selectors",
       [](recoverRequest& r) {
         r.RecoveryOperation = "self_rescue";
         // The selectors keep their case in the version and are trimmed only in the capability
         // form.
         r.RecoveryOSFamily = " Linux";
         r.RecoveryTargetVersion = " V1.3.31 ";
       },
       "Cap-01|42|peer-uuid|relay.lan|192.0.2.10|abcdef|target-uuid|nas-01|192.0.2.20|self_rescue|linux|V1.3.31|1700000600",
       "tb-recovery-v2|POST|/self-rescue|Cap-01| peer-uuid |relay.lan |target-uuid|nas-01| 192.0.2.20|self_rescue| linux| V1.3.31 |1700000000"},
      {"operation not exactly self_rescue takes the recover path",
       [](recoverRequest& r) { r.RecoveryOperation = "Self_Rescue"; },
       "Cap-01|42|peer-uuid|relay.lan|192.0.2.10|abcdef|target-uuid|nas-01|192.0.2.20|self_rescue|||1700000600",
       "tb-recovery-v2|POST|/recover|Cap-01| peer-uuid |relay.lan |target-uuid|nas-01| 192.0.2.20|self_rescue|||1700000000"},
      {"zero and negative numbers, separator inside a field",
       [](recoverRequest& r) {
         r.RecoveryOrgID = 0;
         r.Timestamp = -5;
         r.RecoveryExpiry = INT64_MIN;
         // The "|" is not escaped, so both forms appear to gain a field. to_string prints
         // INT64_MIN in full.
         r.RecoveryCapabilityID = "a|b";
       },
       "a|b|0|peer-uuid|relay.lan|192.0.2.10|abcdef|target-uuid|nas-01|192.0.2.20|recover|||-9223372036854775808",
       "tb-recovery-v2|POST|/recover|a|b| peer-uuid |relay.lan |target-uuid|nas-01| 192.0.2.20|recover|||-5"},
      {"non-ASCII upper case and Unicode white space",
       [](recoverRequest& r) {
         // Lower-casing and trimming work on Unicode. The capability form folds KELVIN SIGN to k
         // and drops the NBSP and the ideographic space; the request form keeps both spaces.
         r.RecoveryCapabilityID = " \xc3\x89 ";                       // " É " kept as is
         r.RecoveryPeerHostname = "\xe2\x84\xaaIOSK\xc2\xa0";         // KELVIN SIGN, trailing NBSP
         r.RecoveryTargetHostname = "\xe3\x80\x80\xc3\x89T\xc3\x89";  // IDEOGRAPHIC SPACE, "ÉTÉ"
       },
       " \xc3\x89 |42|peer-uuid|kiosk|192.0.2.10|abcdef|target-uuid|\xc3\xa9t\xc3\xa9|192.0.2.20|recover|||1700000600",
       "tb-recovery-v2|POST|/recover| \xc3\x89 | peer-uuid |kiosk\xc2\xa0|target-uuid|\xe3\x80\x80\xc3\xa9t\xc3\xa9| "
       "192.0.2.20|recover|||1700000000"},
  };
  for (const auto& c : cases) {
    recoverRequest r = sample();
    c.edit(r);
    EXPECT_EQ(recoveryCapabilityCanonical(r), c.capability) << c.name;
    EXPECT_EQ(recoveryRequestCanonical(r), c.request) << c.name;
  }
}

// The forms must agree byte for byte with an independent signer's.
TEST(CanonicalForms, AgreeWithIndependentSigner) {
  std::vector<testing::SignJob> jobs;
  // The same 64-character seed is passed twice in every job.
  const std::string seed(64, '7');
  auto add = [&](void (*edit)(recoverRequest&)) {
    recoverRequest r = sample();
    r.TargetHostname.clear();
    r.Sig.clear();
    r.RecoverySignature.clear();
    r.RecoveryServerPublicKey.clear();
    r.RelayerSignature.clear();
    edit(r);
    jobs.push_back({seed, seed, r});
  };
  add([](recoverRequest&) {});
  add([](recoverRequest& r) {
    r.RecoveryOperation = "self_rescue";
    // Control and line-break characters probe what each side treats as trimmable space.
    r.RecoveryOSFamily = "\tWindows\v";
    r.RecoveryTargetVersion = "1.3.31\r\n";
  });
  add([](recoverRequest& r) {
    // Unicode spaces, a case-folding letter, an embedded separator and negative numbers, where two
    // implementations could disagree.
    r.RecoveryPeerHostname = "\xe2\x80\x83\xe2\x84\xaa" "elvin|\xc3\x89t\xc3\xa9\xe2\x80\xa8";
    r.RecoveryPeerUUID = "\xc2\x85UUID\xe1\x9a\x80";
    r.RecoveryCapabilityID = "\xce\xa3|x";
    r.Timestamp = -1;
    r.RecoveryOrgID = -7;
  });
  auto signedReqs = testing::signWithPython(jobs);
  ASSERT_EQ(signedReqs.size(), jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    // Each signed body goes back through the real decoder, so the comparison also covers JSON
    // round-tripping of these characters.
    auto r = decodeRecoverRequest(signedReqs[i].body);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(recoveryCapabilityCanonical(*r), signedReqs[i].capabilityCanonical) << i;
    EXPECT_EQ(recoveryRequestCanonical(*r), signedReqs[i].requestCanonical) << i;
  }
}

}  // namespace
}  // namespace tb::authz
