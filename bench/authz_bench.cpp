// Cost of capability validation (both canonical forms, two Ed25519 verifies)
// and of one replay-ledger claim against a file with 1,000 live entries.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "authz/capability.h"
#include "authz/ledger.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "config/slots.h"

namespace {

using namespace tb;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr int64_t kNow = 1'900'000'000;

// Builds one config and one /recover request that pass validation at the time kNow. Both key pairs
// come from fixed 32-byte seeds, so every run signs the same bytes.
struct Fixture {
  config::Config cfg;
  authz::recoverRequest req;

  Fixture() {
    auto authority = crypto::ed25519FromSeed(std::string(32, '\x11'));
    auto relayer = crypto::ed25519FromSeed(std::string(32, '\x22'));
    cfg.Hostname = "NAS-01";
    cfg.AgentUUID = "0b7c7c1e-6a55-4c1f-9d4e-3f2a8e1d5b10";
    cfg.RecoveryAuthorityPublicKey = hexEncode(authority.publicKey);
    req.TargetHostname = "NAS-01";
    // The request is three seconds old at the benchmarks' clock of kNow, and the capability expiry
    // below falls 900 seconds after kNow.
    req.Timestamp = kNow - 3;
    req.RecoveryCapabilityID = "cap-6f1d2a9e-48b1-4c6a-a0f4-1d3b2c4e5f60";
    req.RecoveryOrgID = 1042;
    req.RecoveryPeerUUID = "7e0c2d4f-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    req.RecoveryPeerHostname = "Relay-Host.lan";
    req.RecoveryPeerIP = "192.168.1.31";
    req.RecoveryPeerPublicKey = hexEncode(relayer.publicKey);
    // This is kept equal to cfg.AgentUUID. The peer IP and operation likewise match the arguments
    // BM_ValidateCapabilityChecks1To12 passes, so the benchmark times the accepting path.
    req.RecoveryTargetUUID = cfg.AgentUUID;
    req.RecoveryTargetHostname = "NAS-01";
    req.RecoveryTargetIP = "192.168.1.20";
    req.RecoveryOperation = "recover";
    req.RecoveryExpiry = kNow + 900;
    // The authority's signature over the capability form is hex-encoded. The relayer's signature
    // over the request form, below, is Base64-encoded.
    req.RecoverySignature =
        hexEncode(crypto::ed25519Sign(authority.privateKey, authz::recoveryCapabilityCanonical(req)));
    req.RelayerSignature = base64Encode(crypto::ed25519Sign(relayer.privateKey, authz::recoveryRequestCanonical(req)));
  }
};

void BM_ValidateCapabilityChecks1To12(benchmark::State& state) {
  Fixture f;
  const system_clock::time_point now{seconds(kNow)};
  for (auto _ : state) {
    auto st = authz::checkRecoveryCapabilityRequest(&f.cfg, "192.168.1.31", "recover", now, f.req);
    // A refusal ends the run with its reason instead of timing the rejection path.
    if (!st) state.SkipWithError(st.error().message.c_str());
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_ValidateCapabilityChecks1To12);

void BM_CanonicalForms(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(authz::recoveryCapabilityCanonical(f.req));
    benchmark::DoNotOptimize(authz::recoveryRequestCanonical(f.req));
  }
}
BENCHMARK(BM_CanonicalForms);

// Each iteration advances the clock one second: exactly one entry expires and
// one is added, so the file stays at 1,000 live entries.
void BM_LedgerClaim1000LiveEntries(benchmark::State& state) {
  // mkdtemp rewrites the XXXXXX in place, so afterwards tmpl names the created directory.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tb-authz-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string path = tmpl + "/recovery-capability-replay.json";
  // Points the ledger at the temporary file and drops any ledger state already loaded, so the
  // claims below start from the seeded file.
  slots().recoveryReplayPathFn = [path] { return path; };
  authz::resetLedgerForTest();

  constexpr int kLive = 1000;
  json::Writer w;
  w.beginObject();
  // Seeds cap-seed-100000 to cap-seed-100999 with expiries kNow to kNow+999.
  for (int k = 0; k < kLive; ++k) w.key("cap-seed-" + std::to_string(100000 + k)).value(int64_t{kNow + k});
  w.endObject();
  (void)fs::writeFileAtomic(path, w.str(), 0600);

  int64_t i = 0;
  for (auto _ : state) {
    const system_clock::time_point now{seconds(kNow + i)};
    // At step i the new entry expires at kNow+1000+i, one second after the newest entry so far.
    // The name differs on every step, so no claim repeats an earlier one.
    if (!authz::claimRecoveryCapability("cap-live-" + std::to_string(i), kNow + kLive + i, now)) {
      state.SkipWithError("claim refused");
      break;
    }
    ++i;
  }
  // Reports the ledger file's size after the run beside the timing.
  state.counters["file_bytes"] = static_cast<double>(fs::readFile(path).value_or("").size());
  // Restores the default path slot and clears ledger state before the directory is removed, so
  // later code sees neither the temporary path nor its entries.
  authz::installDefaultSlots();
  authz::resetLedgerForTest();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}
BENCHMARK(BM_LedgerClaim1000LiveEntries)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
