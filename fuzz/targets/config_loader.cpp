// The agent's config.json as the service loads it, then the controller URLs
// derived from it and the rescue-script URL trust test.
#include "common.h"
#include "config/config.h"

namespace {
tb::fuzz::ScratchDir gDir;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = tb::fuzz::asText(data, size);
  tb::fuzz::writeFile(gDir / "config.json", in);

  auto cfg = tb::config::loadConfig();
  if (cfg) {
    for (const auto& url : tb::config::apiBaseURLs(*cfg, {cfg->Hostname})) {
      FUZZ_CHECK(!url.empty());
      (void)tb::config::trustedRecoveryBaseURL(url);
      (void)tb::config::isTollbrookProductionURL(url);
    }
  }
  (void)tb::config::trustedRecoveryBaseURL(in);
  return 0;
}
