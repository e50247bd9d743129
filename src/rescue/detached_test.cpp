/*
 * Tests the detached-rescue wait against a private temporary directory that holds its own status
 * and log files. Deadlines are short and polling runs every 10 ms, so every timeout case finishes
 * quickly. Each case writes the files first, then calls the path-taking wait with target version
 * 1.3.31 and checks the returned output, exit code and error text.
 */
#include "rescue/detached.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "base/fs.h"

namespace tb::rescue {
namespace {

using namespace std::chrono_literals;

class DetachedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tb-rescue-detached-XXXXXX";
    // mkdtemp replaces the trailing X's in place, giving each test its own directory, which
    // TearDown deletes along with everything inside it.
    dir_ = ::mkdtemp(tmpl);
    status_ = dir_ + "/status";
    log_ = dir_ + "/rescue.log";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void put(const std::string& path, const std::string& text) { ASSERT_TRUE(fs::writeFileAtomic(path, text, 0644)); }
  // The 200 ms default deadline is what appears as "200ms" in the expected timeout messages.
  DetachedResult wait(std::string output, int code, std::string family, std::chrono::milliseconds deadline = 200ms) {
    return awaitDetachedRescueResultWithPaths(std::move(output), code, family, "1.3.31", deadline, status_, log_, 10ms);
  }
  std::string dir_, status_, log_;
};

// Holds the exact lower-case marker, so a mac family with a zero exit triggers waiting.
const std::string kDispatched = "rescue dispatched via launchd\n";

TEST_F(DetachedTest, OnlyADispatchedMacRescueIsAwaited) {
  put(status_, "OK 1.3.31");
  struct Case {
    std::string family;
    int code;
    std::string output;
    bool waits;
  };
  // Linux, a nonzero exit, or the marker in a different case all pass the output through
  // unchanged. The padded " Darwin \n" still waits because the family is trimmed and lower-cased.
  for (const auto& c : std::vector<Case>{{"linux", 0, kDispatched, false},
                                         {" Darwin \n", 0, kDispatched, true},
                                         {"mac", 0, kDispatched, true},
                                         {"mac", 1, kDispatched, false},
                                         {"mac", 0, "Rescue Dispatched Via x", false}}) {
    SCOPED_TRACE(c.family + "/" + std::to_string(c.code));
    auto r = wait(c.output, c.code, c.family);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.exitCode, c.code);
    // With no log file, the receipt is the trimmed output plus only the final status line.
    if (c.waits) EXPECT_EQ(r.output, "rescue dispatched via launchd\nFINAL STATUS: OK 1.3.31");
    else EXPECT_EQ(r.output, c.output);
  }
}

TEST_F(DetachedTest, StatusLinesDecideTheOutcome) {
  struct Case {
    std::string status;
    int code;
    std::string error;
  };
  // "OK 1.2.0" and a bare "ABORT" both run to the deadline and end with exit 1 and a timeout
  // message naming that status. Only an exact ABORT-with-space line or a matching OK prefix ends
  // the wait early.
  for (const auto& c : std::vector<Case>{
           {"  OK 1.3.31-build7 \n", 0, ""},
           {"ABORT disk full", 1, "detached rescue failed: ABORT disk full"},
           {"OK 1.2.0", 1, "detached rescue did not report OK 1.3.31 within 200ms (last status: OK 1.2.0)"},
           {"ABORT", 1, "detached rescue did not report OK 1.3.31 within 200ms (last status: ABORT)"},
       }) {
    SCOPED_TRACE(c.status);
    put(status_, c.status);
    auto r = wait(kDispatched, 0, "mac");
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.error ? r.error->message : "", c.error);
    // Only the padded status differs from the form that appears in the receipt, because the status
    // is trimmed when read.
    std::string last(c.status == "  OK 1.3.31-build7 \n" ? "OK 1.3.31-build7" : c.status);
    EXPECT_EQ(r.output, "rescue dispatched via launchd\nFINAL STATUS: " + last);
  }
}

TEST_F(DetachedTest, MissingOrVanishedStatusFile) {
  // With no status file at all, the 50 ms deadline passes with an empty last status, and the
  // receipt is just the trimmed output.
  auto none = wait(kDispatched, 0, "mac", 50ms);
  EXPECT_EQ(none.exitCode, 1);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->message, "detached rescue did not report OK 1.3.31 within 50ms (last status: )");
  EXPECT_EQ(none.output, "rescue dispatched via launchd");

  put(status_, "working");
  // Deletes the status file partway through the 600 ms wait, showing that a vanished file keeps
  // the last status read.
  std::thread remover([&] {
    std::this_thread::sleep_for(150ms);
    std::filesystem::remove(status_);
  });
  auto gone = wait(kDispatched, 0, "mac", 600ms);
  remover.join();
  ASSERT_TRUE(gone.error);
  EXPECT_EQ(gone.error->message, "detached rescue did not report OK 1.3.31 within 600ms (last status: working)");
}

TEST_F(DetachedTest, ReceiptCarriesTheLogTailAndIsCapped) {
  std::string logText = "first line\n" + std::string(100'000, 'a') + "\nlast line\n";
  put(log_, logText);
  std::string receipt = detachedRescueReceiptOutput("  out  ", "OK 1.3.31", log_);
  // The log is larger than the 8192-byte window, so only its final 8192 bytes are read; trimming
  // then drops the trailing newline, leaving 8191.
  std::string tail = std::string(logText.substr(logText.size() - 8192, 8192 - 1));  // trailing newline trimmed
  EXPECT_EQ(receipt, "out\n--- detached rescue log tail ---\n" + tail + "\nFINAL STATUS: OK 1.3.31");

  std::filesystem::remove(log_);
  // 30000 bytes with no log and no status: the cap keeps the last 20000, which is everything from
  // index 10000 on.
  std::string big = "B" + std::string(29'998, 'x') + "E";
  std::string cut = detachedRescueReceiptOutput(big, "", log_);
  EXPECT_EQ(cut.size(), 20000u);
  EXPECT_EQ(cut, big.substr(10000));

  // A missing file yields an empty string rather than an error.
  EXPECT_EQ(readFileTail(dir_ + "/nope", 10), "");
  put(log_, "  short \n");
  EXPECT_EQ(readFileTail(log_, 8192), "short");
}

}  // namespace
}  // namespace tb::rescue
