/*
 * Tests the recovery-capability ledger against a temporary install directory. Each test points the
 * ledger path slot at a file there and clears the in-memory table, so refusals from disk and from
 * memory both start empty. The cases drive claimRecoveryCapability through first claims, simulated
 * restarts, deleted, undecodable, null and unreadable files, expiry pruning, leftover temporary
 * files and concurrent callers, and they check the exact file bytes afterwards.
 */
#include "authz/ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "authz/test_util.h"
#include "base/fs.h"
#include "config/slots.h"

namespace tb::authz {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Fixed Unix-seconds clock. Expiries are written as offsets from it, so kNow + 10 appears in the
// file as 1900000010.
constexpr int64_t kNow = 1'900'000'000;
const system_clock::time_point kNowTP{seconds(kNow)};

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path + "/install/state";
    path_ = dir_ + "/recovery-capability-replay.json";
    // This lambda refers to the fixture's own path_, so TearDown reinstalls the default slot
    // before the fixture goes away.
    slots().recoveryReplayPathFn = [this] { return path_; };
    resetLedgerForTest();
  }
  void TearDown() override {
    installDefaultSlots();
    resetLedgerForTest();
  }

  std::string content() const {
    auto c = fs::readFile(path_);
    // "<missing>" lets one equality check also assert that no file exists.
    return c ? *c : "<missing>";
  }
  void put(const std::string& text) const {
    ASSERT_TRUE(fs::makeDirs(dir_, 0700));
    // Truncation makes a shorter text fully replace the previous one across loop iterations.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps only the permission bits so the comparison ignores the file-type bits.
    return st.st_mode & 07777;
  }

  testing::TempDir tmp_;
  std::string dir_, path_;
};

TEST_F(LedgerTest, FirstClaimWritesOneMemberThenRefuses) {
  // A umask of 022 leaves 0700 and 0600 intact, so the checks below see exactly the modes the
  // ledger requested.
  const mode_t old = ::umask(022);
  EXPECT_TRUE(claimRecoveryCapability("cap<&>\xe2\x80\xa8", kNow + 10, kNowTP));
  ::umask(old);
  EXPECT_EQ(content(), "{\"cap\\u003c\\u0026\\u003e\\u2028\":1900000010}");
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(tmp_.path + "/install"), 0700u);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  // Refused by the in-memory table and by the member now in the file.
  EXPECT_FALSE(claimRecoveryCapability("cap<&>\xe2\x80\xa8", kNow + 10, kNowTP));
}

TEST_F(LedgerTest, RestartStillRefusesFromFile) {
  ASSERT_TRUE(claimRecoveryCapability("a", kNow + 100, kNowTP));
  // Only memory is cleared, so the next refusal has to come from the file.
  resetLedgerForTest();
  EXPECT_FALSE(claimRecoveryCapability("a", kNow + 100, kNowTP + seconds(5)));
  EXPECT_TRUE(claimRecoveryCapability("A", kNow + 100, kNowTP + seconds(5)));  // case matters
  // std::map orders keys by byte, so "A" precedes "a".
  EXPECT_EQ(content(), R"({"A":1900000100,"a":1900000100})");
}

TEST_F(LedgerTest, DeletedFileDoesNotFreeOwnClaims) {
  ASSERT_TRUE(claimRecoveryCapability("a", kNow + 100, kNowTP));
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  // The in-memory entry still refuses after the file is unlinked.
  EXPECT_FALSE(claimRecoveryCapability("a", kNow + 100, kNowTP));
  EXPECT_FALSE(fs::exists(path_));  // a refused claim writes nothing
  // Once expired, the in-memory entry goes too.
  EXPECT_TRUE(claimRecoveryCapability("a", kNow + 200, kNowTP + seconds(101)));
}

TEST_F(LedgerTest, PrunesExpiredOnSuccessfulClaimOnly) {
  const std::string initial = R"({"edge":1900000000,"live":1900000005,"old":1899999999})";
  put(initial);
  // The expired "old" entry stays, because pruning reaches disk only when a successful claim
  // writes the file.
  EXPECT_FALSE(claimRecoveryCapability("live", kNow + 5, kNowTP));
  EXPECT_EQ(content(), initial);  // refused: untouched, expired entry included
  EXPECT_TRUE(claimRecoveryCapability("new", kNow + 60, kNowTP));
  // Entries with an expiry below now are dropped. "edge" equals now, so it stays and is refused
  // below.
  EXPECT_EQ(content(), R"({"edge":1900000000,"live":1900000005,"new":1900000060})");
  EXPECT_FALSE(claimRecoveryCapability("edge", kNow, kNowTP));
  EXPECT_TRUE(claimRecoveryCapability("old", kNow + 1, kNowTP));  // expired entries can be claimed anew
}

TEST_F(LedgerTest, UndecodableFileRefusesEverything) {
  const char* bad[] = {"", "[]", R"({"a":"1"})", R"({"a":1.5})", R"({"a":1e2})", R"({"a":9223372036854775808})",
                       "{\"a\":1", "{} {}", "true", "\"x\""};
  for (const char* text : bad) {
    put(text);
    EXPECT_FALSE(claimRecoveryCapability("fresh", kNow + 10, kNowTP)) << text;
    // A failed decode leaves the bad file unchanged, byte for byte.
    EXPECT_EQ(content(), text);
  }
  // Nothing was recorded in memory on that path.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  // This succeeds only because none of the failed attempts left "fresh" in memory.
  EXPECT_TRUE(claimRecoveryCapability("fresh", kNow + 10, kNowTP));
}

TEST_F(LedgerTest, NullDocumentIsAnEmptyLedgerButMemoryStillRefuses) {
  ASSERT_TRUE(claimRecoveryCapability("mine", kNow + 10, kNowTP));
  put("null");
  EXPECT_FALSE(claimRecoveryCapability("mine", kNow + 10, kNowTP));
  EXPECT_EQ(content(), "null");
  // "null" decodes as an empty table, so the rewrite holds only "other". "mine" is still refused,
  // but only from memory.
  EXPECT_TRUE(claimRecoveryCapability("other", kNow + 10, kNowTP));
  EXPECT_EQ(content(), R"({"other":1900000010})");
}

TEST_F(LedgerTest, UnreadableOrUnwritableLedgerFailsClosedAndKeepsIdFree) {
  ASSERT_TRUE(fs::makeDirs(path_, 0700));  // the ledger path is a directory
  // Only a missing file counts as an empty ledger. Failing to read a directory refuses the claim.
  EXPECT_FALSE(claimRecoveryCapability("x", kNow + 10, kNowTP));
  ASSERT_EQ(::rmdir(path_.c_str()), 0);

  // The ledger's directory cannot be created: a file is in the way.
  const std::string blocked = tmp_.path + "/blocked";
  std::ofstream(blocked) << "";
  slots().recoveryReplayPathFn = [blocked] { return blocked + "/sub/recovery-capability-replay.json"; };
  // makeDirs cannot create "sub" under a regular file, so the claim fails before anything is
  // written.
  EXPECT_FALSE(claimRecoveryCapability("x", kNow + 10, kNowTP));

  slots().recoveryReplayPathFn = [this] { return path_; };
  EXPECT_TRUE(claimRecoveryCapability("x", kNow + 10, kNowTP));  // not recorded by the failures

  slots().recoveryReplayPathFn = nullptr;  // a broken slot fails closed, never throws
  // Calling the emptied slot throws inside claimLocked, and the catch-all in
  // claimRecoveryCapability turns that into false.
  EXPECT_FALSE(claimRecoveryCapability("y", kNow + 10, kNowTP));
}

TEST_F(LedgerTest, LeftoverTemporaryFileIsReplaced) {
  ASSERT_TRUE(fs::makeDirs(dir_, 0700));
  // The leftover is longer than the expected ledger text, so any of its bytes reaching the final
  // file would show in content().
  std::ofstream(path_ + ".tmp") << "partial garbage that is longer than the ledger";
  EXPECT_TRUE(claimRecoveryCapability("a", kNow + 1, kNowTP));
  EXPECT_EQ(content(), R"({"a":1900000001})");
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(LedgerTest, ConcurrentClaimsOfOneIdGrantOne) {
  std::atomic<int> granted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (claimRecoveryCapability("shared", kNow + 30, kNowTP)) granted.fetch_add(1);
    });
  go.store(true);
  for (auto& t : threads) t.join();
  // The process-wide mutex serialises claimLocked, so only the first thread to enter finds
  // "shared" free.
  EXPECT_EQ(granted.load(), 1);
  EXPECT_EQ(content(), R"({"shared":1900000030})");
}

}  // namespace
}  // namespace tb::authz
