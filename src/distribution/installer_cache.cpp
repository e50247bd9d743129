/*
 * Serves installer files from the install directory's cache to peers, behind a chain of checks and
 * a host-wide hourly budget. A request passes a filename check, then locality or a scope claim,
 * then a ±300 s timestamp and an HMAC signature. Only then is the attempt counter read and
 * rewritten under peerCacheMu. After that, cache/manifest.json is read afresh and
 * <name>.<cached_version>.bin is streamed with its manifest digest. The counter is a JSON list of
 * Unix seconds, pruned to the last hour on every write.
 */
#include "distribution/installer_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "authz/locality.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "peer_http/layers.h"

namespace tb::dist {

// Guards the count-then-record sequence on the counter file; the handler takes it, while the
// helpers themselves do not lock.
std::mutex peerCacheMu;

namespace {

constexpr std::string_view kInstallerPrefix = "/cached-installer/";

Status decodePlatEntry(const json::Value& v, cachedInstallerPlatEntry* out) {
  return json::decodeObject(v, {json::field("sha256", &out->SHA256), json::field("size", &out->Size)});
}

// Keeps t when it is at most kPeerCacheWindowSeconds old: with now 1800000000, 1799996400 counts
// and 1799996399 does not; any later t counts.
bool inWindow(int64_t t, int64_t now) { return t >= now - kPeerCacheWindowSeconds; }

// Closes the descriptor on every path out of the handler.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string cacheDirPath() { return path::join({config::installDirFromConfig(), "cache"}); }

Result<cachedInstallerManifest> loadCachedInstallerManifest() {
  auto data = fs::readFile(path::join({cacheDirPath(), "manifest.json"}));
  if (!data) return fail(data.error());
  cachedInstallerManifest m;
  auto platforms = [&m](const json::Value& v) -> Status {
    if (v.kind != json::Kind::Object)
      return fail("json: cannot unmarshal value into Go struct field .platforms of type map");
    Status first;
    for (const auto& [key, entry] : v.members) {
      cachedInstallerPlatEntry e;  // a later duplicate key replaces the earlier entry
      auto st = decodePlatEntry(entry, &e);
      // Decoding carries on past a bad entry so every key is inserted, but the first error is the
      // one returned, and it fails the whole load.
      if (!st && first) first = st;
      m.Platforms.insert_or_assign(key, std::move(e));
    }
    return first;
  };
  auto st = json::decode(*data, {json::field("cached_version", &m.CachedVersion), json::field("platforms", platforms)});
  if (!st) return fail(st.error());
  return m;
}

std::string peerCacheCounterPath() {
  return path::join({config::installDirFromConfig(), "tb-recover-cached-installer-attempts.json"});
}

peerCacheCounter loadPeerCacheCounter() {
  auto data = fs::readFile(peerCacheCounterPath());
  if (!data) return {};
  peerCacheCounter c;
  if (!json::decode(*data, {json::field("attempts", &c.Attempts)})) return {};
  return c;
}

Result<int> peerCacheAttemptsLastHour(int64_t now) {
  int n = 0;
  for (int64_t t : loadPeerCacheCounter().Attempts)
    if (inWindow(t, now)) n++;
  return n;
}

Status recordPeerCacheAttempt(int64_t now) {
  peerCacheCounter c = loadPeerCacheCounter();
  std::vector<int64_t> kept;
  kept.reserve(c.Attempts.size() + 1);
  for (int64_t t : c.Attempts)
    if (inWindow(t, now)) kept.push_back(t);
  kept.push_back(now);
  json::Writer w;
  w.beginObject().key("attempts").intList(kept).endObject();
  return fs::writeFileAtomic(peerCacheCounterPath(), w.str(), 0644);
}

http::Handler handleCachedInstaller(const config::Config& cfg) { return handleCachedInstaller(cfg, unixNow); }

http::Handler handleCachedInstaller(const config::Config& cfgIn, std::function<int64_t()> nowUnix) {
  return [cfg = cfgIn, nowUnix = std::move(nowUnix)](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET") return peer::writeError(w, "method not allowed", 405);

    std::string_view name = r.path;
    if (startsWith(name, kInstallerPrefix)) name.remove_prefix(kInstallerPrefix.size());
    // Only a single path segment is accepted, so the name can be joined onto the cache directory
    // without reaching outside it; a path lacking the prefix is checked whole.
    if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
        name.find("..") != std::string_view::npos)
      return peer::writeError(w, "bad filename", 400);
    const std::string fileName(name);

    // Locality or a scope claim only admits the caller this far; the timestamp and signature below
    // are still required.
    if (!authz::sameSubnet(peer::remoteIP(r)) && !authz::validateScopeClaim(r.header, cfg, fileName, nowUnix))
      return peer::writeError(w, "caller not on local subnet and no valid scope claim", 403);

    auto ts = parseInt64(r.header.get("X-TB-Timestamp"));
    if (!ts) return peer::writeError(w, "bad timestamp", 400);
    const int64_t now = nowUnix();
    // now - ts within [-300, 300], written so that no operand can overflow
    if (*ts < now - kInstallerTimestampSkew || *ts > now + kInstallerTimestampSkew)
      return peer::writeError(w, "timestamp outside ±300s window", 400);

    // The signed text is this host's configured name, the timestamp in decimal and the file name,
    // e.g. "hostA|1800000000|linux-amd64", so a signature made for another host or file does not
    // verify.
    const std::string message = cfg.Hostname + "|" + std::to_string(*ts) + "|" + fileName;
    if (!crypto::constantTimeEqual(authz::hmacHex(cfg.APIKey, message), r.header.get("X-TB-Signature")))
      return peer::writeError(w, "signature mismatch", 403);

    {
      // Only requests that passed authentication are counted; once admitted, an attempt is
      // recorded even if the manifest or file lookup below then fails.
      std::unique_lock lock(peerCacheMu);
      auto count = peerCacheAttemptsLastHour(now);
      if (count && *count >= kPeerCacheHourlyBudget) {
        // Released before the 429 is written, so a slow client does not hold up other requests.
        lock.unlock();
        json::Writer body;
        body.beginObject().key("error").value("rate limit exceeded (10/hour)").key("ok").value(false).endObject();
        w.header().set("Retry-After", "3600");
        w.writeHeader(429);
        (void)w.write(body.str() + "\n");
        return;
      }
      (void)recordPeerCacheAttempt(now);  // a failed write leaves this attempt uncounted
    }

    auto manifest = loadCachedInstallerManifest();
    if (!manifest) return peer::writeError(w, "no installer cache", 404);
    auto entry = manifest->Platforms.find(fileName);
    // An entry with an empty digest counts as absent, so no file is served without a digest to
    // send along.
    if (entry == manifest->Platforms.end() || entry->second.SHA256.empty())
      return peer::writeError(w, "filename not in cache manifest", 404);

    const std::string filePath =
        path::join({cacheDirPath(), fileName + "." + manifest->CachedVersion + ".bin"});
    FdGuard f;
    // A NUL taken from cached_version would cut the C string short and open a different path, so
    // such a path is not opened and falls through to the 404.
    if (filePath.find('\0') == std::string::npos) f.fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return peer::writeError(w, "cached file missing", 404);
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return peer::writeError(w, "stat failed", 500);
    // A directory opens but cannot be read: sending its size as the length and
    // then nothing would pass a failure off as a download.
    if (S_ISDIR(st.st_mode)) return peer::writeError(w, "cached file missing", 404);

    auto& h = w.header();
    h.set("Content-Type", "application/octet-stream");
    // The length comes from the open descriptor, not from the manifest's size field.
    h.set("Content-Length", std::to_string(st.st_size));
    h.set("X-TB-SHA256", entry->second.SHA256);
    h.set("X-TB-Cached-Version", manifest->CachedVersion);
    w.writeHeader(200);
    (void)w.sendFile(f.fd, 0, st.st_size);  // a failure mid-copy is not reported
  };
}

}  // namespace tb::dist
