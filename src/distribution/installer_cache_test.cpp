/*
 * Exercises the attempt counter and the manifest loader against a scratch install directory at the
 * fixed clock kNow. The counter tests pin the window edge at exactly 3600 s, the file format and
 * permissions written, and the reset on malformed or missing files. The manifest test pins key
 * matching, duplicate keys, and which documents decode to an empty map or fail.
 */
#include "distribution/installer_cache.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "distribution/test_support.h"

namespace tb::dist {
namespace {

using testing::ScratchInstallDir;

constexpr int64_t kNow = 1'800'000'000;

std::string counterFile(const ScratchInstallDir& d) { return d / "tb-recover-cached-installer-attempts.json"; }

TEST(PeerCacheCounter, NoFileCountsZeroAndFirstRecordCreatesIt) {
  ScratchInstallDir d;
  EXPECT_EQ(peerCacheCounterPath(), counterFile(d));
  EXPECT_EQ(peerCacheAttemptsLastHour(kNow).value(), 0);
  ASSERT_TRUE(recordPeerCacheAttempt(kNow));
  EXPECT_EQ(fs::readFile(counterFile(d)).value(), R"({"attempts":[1800000000]})");
  struct stat st;
  ASSERT_EQ(::stat(counterFile(d).c_str(), &st), 0);
  // Clears the group and other write bits on both sides, so the process umask cannot fail the
  // check.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
  // No temporary sibling is left behind by the atomic replace.
  EXPECT_FALSE(fs::exists(counterFile(d) + ".tmp"));
  EXPECT_EQ(peerCacheAttemptsLastHour(kNow).value(), 1);
}

TEST(PeerCacheCounter, WindowKeepsEntriesUpToExactlyOneHourOld) {
  ScratchInstallDir d;
  d.write("tb-recover-cached-installer-attempts.json",
          R"({"attempts":[1799996399,1799996400,1799999990]})");  // 3601 s, 3600 s and 10 s old
  EXPECT_EQ(peerCacheAttemptsLastHour(kNow).value(), 2);
  ASSERT_TRUE(recordPeerCacheAttempt(kNow));
  // Recording drops the 3601 s entry and appends kNow after the kept ones, in file order.
  EXPECT_EQ(loadPeerCacheCounter().Attempts, (std::vector<int64_t>{1799996400, 1799999990, kNow}));
}

TEST(PeerCacheCounter, FutureEntriesCount) {
  ScratchInstallDir d;
  // The upper-case key still decodes, so key matching ignores case.
  d.write("tb-recover-cached-installer-attempts.json", R"({"ATTEMPTS":[1800009999]})");
  EXPECT_EQ(peerCacheAttemptsLastHour(kNow).value(), 1);
}

TEST(PeerCacheCounter, MalformedFileStartsOver) {
  for (std::string_view bad : {"not json", R"({"attempts":"x"})", R"({"attempts":[1799999999,"x"]})", "[1]",
                               R"({"attempts":[1.5]})"}) {
    SCOPED_TRACE(bad);
    ScratchInstallDir d;
    d.write("tb-recover-cached-installer-attempts.json", bad);
    EXPECT_TRUE(loadPeerCacheCounter().Attempts.empty());
    EXPECT_EQ(peerCacheAttemptsLastHour(kNow).value(), 0);
    // Recording over a malformed file replaces it with a list holding only the new attempt.
    ASSERT_TRUE(recordPeerCacheAttempt(kNow));
    EXPECT_EQ(fs::readFile(counterFile(d)).value(), R"({"attempts":[1800000000]})");
  }
}

TEST(PeerCacheCounter, MissingInstallDirFailsTheRecord) {
  std::string gone;
  {
    ScratchInstallDir d;
    gone = d.path();
  }
  ::setenv("TB_INSTALL_DIR", gone.c_str(), 1);
  // With the install directory removed, the write cannot create its file, and the count afterwards
  // stays 0.
  EXPECT_FALSE(recordPeerCacheAttempt(kNow));
  EXPECT_EQ(peerCacheAttemptsLastHour(kNow).value(), 0);
  ::unsetenv("TB_INSTALL_DIR");
}

TEST(InstallerManifest, Decoding) {
  ScratchInstallDir d;
  EXPECT_EQ(cacheDirPath(), d / "cache");
  EXPECT_FALSE(loadCachedInstallerManifest());  // no file

  // Upper-case keys match, the unknown "extra" key is ignored, an entry with an empty digest is
  // kept, and the later "dup" wins, giving three entries.
  d.write("cache/manifest.json",
          R"({"Cached_Version":"4.2.0","PLATFORMS":{"linux-amd64":{"SHA256":"ab","size":7},)"
          R"("win":{"sha256":""},"dup":{"sha256":"old"},"dup":{"sha256":"new"}},"extra":1})");
  auto m = loadCachedInstallerManifest();
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->CachedVersion, "4.2.0");
  ASSERT_EQ(m->Platforms.size(), 3u);
  EXPECT_EQ(m->Platforms["linux-amd64"].SHA256, "ab");
  EXPECT_EQ(m->Platforms["linux-amd64"].Size, 7);
  EXPECT_EQ(m->Platforms["win"].SHA256, "");
  EXPECT_EQ(m->Platforms["dup"].SHA256, "new");

  // A missing or null "platforms", or a null document, still decodes with an empty map.
  for (std::string_view empty : {R"({"cached_version":"1"})", R"({"cached_version":"1","platforms":null})", "null"}) {
    d.write("cache/manifest.json", empty);
    auto e = loadCachedInstallerManifest();
    ASSERT_TRUE(e) << empty;
    EXPECT_TRUE(e->Platforms.empty());
  }
  // Truncated JSON, a non-object "platforms", a string size and a top-level array each fail the
  // load.
  for (std::string_view bad : {"{", R"({"platforms":[]})", R"({"platforms":{"x":{"size":"big"}}})", "[]"}) {
    d.write("cache/manifest.json", bad);
    EXPECT_FALSE(loadCachedInstallerManifest()) << bad;
  }
}

}  // namespace
}  // namespace tb::dist
