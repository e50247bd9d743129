/*
 * Tests the file helpers inside a fresh mkdtemp directory for each test, removed by rm -rf in
 * TearDown. p joins a name to that directory, and modeOf returns the permission bits. entries
 * lists the sorted names without "." and "..", which lets tests check that no temporary file was
 * left behind.
 */
#include "base/fs.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tb::fs {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tb-fs-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string p(const std::string& name) const { return dir_ + "/" + name; }
  static mode_t modeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Masking with 07777 drops the file-type bits, so results compare directly with modes such as
    // 0644.
    return st.st_mode & 07777;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir_.c_str());
    while (auto* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

TEST_F(FsTest, WriteAtomicCreatesWithExactModeDespiteUmask) {
  // A umask of 077 would strip the group and other bits from 0644, so getting the exact mode shows
  // fchmod set it. The old umask is restored at once.
  mode_t old = ::umask(077);
  auto st = writeFileAtomic(p("state.json"), "{}", 0644);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(modeOf(p("state.json")), 0644u);
  EXPECT_EQ(*readFile(p("state.json")), "{}");

  ASSERT_TRUE(writeFileAtomic(p("ledger.json"), "x", 0600));
  EXPECT_EQ(modeOf(p("ledger.json")), 0600u);
}

TEST_F(FsTest, WriteAtomicReplacesWholeAndLeavesNoTemporary) {
  ASSERT_TRUE(writeFileAtomic(p("f"), std::string(100000, 'a'), 0644));
  // The second write is shorter and uses another mode, so truncation and the new mode are both
  // checked; the empty write after it must give an empty file.
  ASSERT_TRUE(writeFileAtomic(p("f"), "short", 0600));
  EXPECT_EQ(*readFile(p("f")), "short");
  EXPECT_EQ(modeOf(p("f")), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"f"});
  ASSERT_TRUE(writeFileAtomic(p("f"), "", 0600));
  EXPECT_EQ(*readFile(p("f")), "");
}

TEST_F(FsTest, WriteAtomicOverStaleTemporary) {
  // 0444 | 0200 is 0644. The stale f.tmp is truncated, set to 0600 and renamed onto f, so only f
  // remains.
  ASSERT_TRUE(writeFileAtomic(p("f.tmp"), "stale stale stale", 0444 | 0200));
  ASSERT_TRUE(writeFileAtomic(p("f"), "new", 0600));
  EXPECT_EQ(*readFile(p("f")), "new");
  EXPECT_EQ(modeOf(p("f")), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"f"});
}

TEST_F(FsTest, WriteAtomicFailedRenameRemovesTemporary) {
  ASSERT_EQ(::mkdir(p("target").c_str(), 0755), 0);
  // A file cannot be renamed over a non-empty directory, and the listing shows that target.tmp was
  // removed after the failure.
  ASSERT_TRUE(writeFileAtomic(p("target/inner"), "x", 0644));  // a non-empty directory cannot be replaced
  auto st = writeFileAtomic(p("target"), "data", 0644);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().sysErrno, 0);
  EXPECT_EQ(entries(), std::vector<std::string>{"target"});
}

TEST_F(FsTest, WriteAtomicFailsInMissingDirectory) {
  // The temporary cannot be created, so ENOENT comes from the open, and no directory is made.
  auto st = writeFileAtomic(p("missing/f"), "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno, ENOENT);
  EXPECT_FALSE(exists(p("missing")));
}

TEST_F(FsTest, ReadFileErrors) {
  auto missing = readFile(p("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sysErrno, ENOENT);
  EXPECT_EQ(missing.error().message, "open " + p("nope") + ": no such file or directory");
  auto isDir = readFile(dir_);
  ASSERT_FALSE(isDir);
  // Opening a directory read-only succeeds; the read then fails with EISDIR, so the message names
  // read, not open.
  EXPECT_EQ(isDir.error().sysErrno, EISDIR);
  EXPECT_EQ(isDir.error().message, "read " + dir_ + ": is a directory");
}

TEST_F(FsTest, ReadFileWholeLargeAndBinary) {
  std::string data;
  // 300000 bytes span several 65536-byte reads, and the values 0 to 250 include NUL bytes.
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i % 251);
  ASSERT_TRUE(writeFileAtomic(p("big"), data, 0600));
  EXPECT_EQ(*readFile(p("big")), data);
}

TEST_F(FsTest, MakeDirs) {
  ASSERT_TRUE(makeDirs(p("a/b/c"), 0700));
  EXPECT_EQ(modeOf(p("a")), 0700u);
  EXPECT_EQ(modeOf(p("a/b/c")), 0700u);
  EXPECT_TRUE(makeDirs(p("a/b"), 0700));  // existing is fine
  ASSERT_TRUE(writeFileAtomic(p("file"), "x", 0644));
  // stat of "file/sub" fails, the recursion reaches "file", finds it is not a directory and
  // returns ENOTDIR.
  auto st = makeDirs(p("file/sub"), 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno, ENOTDIR);
  // The failure leaves the earlier directories in place and creates nothing new.
  EXPECT_TRUE(exists(p("a/b")));
  EXPECT_FALSE(exists(p("a/x")));
}

}  // namespace
}  // namespace tb::fs
