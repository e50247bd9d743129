// The installer cache manifest (cache/manifest.json).
#include "common.h"
#include "distribution/installer_cache.h"

namespace {
tb::fuzz::ScratchDir gDir;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tb::fuzz::writeFile(tb::dist::cacheDirPath() + "/manifest.json", tb::fuzz::asText(data, size));
  auto m = tb::dist::loadCachedInstallerManifest();
  // Each platform entry needs at least one input byte, so a manifest with more platforms than
  // input bytes would mean entries appeared from nowhere.
  if (m) FUZZ_CHECK(m->Platforms.size() <= size);
  return 0;
}
