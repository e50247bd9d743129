// The site relay's lease (config.json) and an artifact manifest
// (chunks/<id>/manifest.json), both read from the relay directory.
#include "common.h"
#include "config/slots.h"
#include "distribution/site_relay.h"

namespace {
tb::fuzz::ScratchDir gDir;
constexpr int64_t kNow = 1'700'000'000;
constexpr std::string_view kArtifact = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string relay = gDir / "site-relay";
  // Points the relay directory slot at the scratch directory, so both loaders read the two files
  // written below.
  tb::slots().siteRelayDirFn = [relay] { return relay; };
  const std::string_view in = tb::fuzz::asText(data, size);
  tb::fuzz::writeFile(relay + "/config.json", in);
  // The manifest's directory spells the identifier in lower case while kArtifact is upper case.
  tb::fuzz::writeFile(relay + "/chunks/0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9/manifest.json", in);

  auto lease = tb::dist::loadRecoverSiteRelayConfig(kNow);
  // A lease is returned only when it is enabled; a disabled one must come back as no lease.
  if (lease) FUZZ_CHECK(lease->Enabled);

  auto m = tb::dist::loadRecoverSiteRelayManifest(kArtifact, kNow);
  if (m) {
    // A decoded manifest never carries a negative chunk count, and its fields go unchanged into
    // the transfer's canonical text.
    FUZZ_CHECK(m->first.ChunkCount >= 0);
    (void)tb::dist::siteRelayTransferCanonical("t", kArtifact, "host", "target", m->first.ChunkCount,
                                               m->first.ContentSHA256, m->first.ExpiresAt);
  }
  (void)tb::dist::isArtifactIdentifier(in);
  (void)tb::dist::isHexDigest(in);
  return 0;
}
