// The installer cache that peers on the site download installers from, the
// host-wide attempt counter with its one-hour window, and the endpoint that
// serves the cached files ("/cached-installer/<name>").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "config/config.h"
#include "http/http.h"

namespace tb::dist {

struct cachedInstallerPlatEntry {
  std::string SHA256;  // "sha256", passed on to peers unchanged; empty means absent
  int64_t Size = 0;    // "size", informational
};

struct cachedInstallerManifest {
  std::string CachedVersion;                                   // "cached_version"
  std::map<std::string, cachedInstallerPlatEntry> Platforms;   // "platforms", keyed by file name
};

struct peerCacheCounter {
  std::vector<int64_t> Attempts;  // "attempts", Unix seconds of admitted requests
};

// installDir/cache
std::string cacheDirPath();
// Reads and decodes cache/manifest.json afresh; a missing "platforms" gives an
// empty map.
Result<cachedInstallerManifest> loadCachedInstallerManifest();

// installDir/tb-recover-cached-installer-attempts.json
std::string peerCacheCounterPath();
// Never fails: an unreadable or malformed file gives an empty counter.
peerCacheCounter loadPeerCacheCounter();
// Entries t with t >= now - 3600 (future entries included).
Result<int> peerCacheAttemptsLastHour(int64_t now);
// Drops entries outside the window, appends now and replaces the file (0644).
// The directory is not created.
Status recordPeerCacheAttempt(int64_t now);

// Held from counting to recording, so two requests at the budget's edge
// cannot both pass.
extern std::mutex peerCacheMu;

inline constexpr int kPeerCacheHourlyBudget = 10;
inline constexpr int64_t kPeerCacheWindowSeconds = 3600;
inline constexpr int64_t kInstallerTimestampSkew = 300;

// The handler for the "/cached-installer/" prefix route. The clock is a
// parameter for tests; production uses the wall clock.
http::Handler handleCachedInstaller(const config::Config& cfg);
http::Handler handleCachedInstaller(const config::Config& cfg, std::function<int64_t()> nowUnix);

}  // namespace tb::dist
