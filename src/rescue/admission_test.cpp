/*
 * Tests admission against a temporary install directory and a clock the test sets. They cover the
 * window boundaries, the in-progress refusal taking precedence, malformed counter files, a counter
 * that cannot be written, a failing count slot, concurrent callers, and release through the guard.
 */
#include "rescue/admission.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "base/fs.h"
#include "config/slots.h"

namespace tb::rescue {
namespace {

// Fixed base time; counter contents in the tests are written as offsets from it.
constexpr int64_t T = 1'800'000'000;

class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tb-rescue-admission-XXXXXX";
    // The temporary directory becomes TB_INSTALL_DIR, and the first test checks that the counter
    // file lands directly inside it.
    dir_ = ::mkdtemp(tmpl);
    ::setenv("TB_INSTALL_DIR", dir_.c_str(), 1);
    installDefaultSlots();
    now_ = T;
    rescueCounterClock() = [this] { return now_.load(); };
    // The flag is process-wide, so it is cleared here in case an earlier test left it set.
    finishSelfRescue();
  }
  void TearDown() override {
    finishSelfRescue();
    // Restores the wall clock so later tests outside this fixture see real time.
    rescueCounterClock() = [] { return static_cast<int64_t>(::time(nullptr)); };
    installDefaultSlots();
    ::unsetenv("TB_INSTALL_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // ASSERT_TRUE is usable here only because the helper returns void.
  void writeCounter(const std::string& text) { ASSERT_TRUE(fs::writeFileAtomic(rescueCounterPath(), text, 0644)); }
  // "<missing>" stands for a file that could not be read, so assertions show it plainly.
  std::string counterText() { return fs::readFile(rescueCounterPath()).value_or("<missing>"); }

  std::string dir_;
  std::atomic<int64_t> now_{T};
};

TEST_F(AdmissionTest, ThreeAttemptsPerDayThenRefused) {
  EXPECT_EQ(rescueCounterPath(), dir_ + "/tb-recover-rescue-attempts.json");
  // Three admissions, one second apart, fill the budget; each is finished so the flag does not
  // block the next.
  for (int i = 0; i < 3; ++i) {
    now_ = T + i;
    auto a = beginSelfRescue();
    ASSERT_TRUE(a.admitted) << a.reason;
    EXPECT_EQ(a.reason, "");
    EXPECT_EQ(a.retryAfter, 0);
    finishSelfRescue();
  }
  // The file holds exactly the three timestamps in recording order.
  EXPECT_EQ(counterText(), "{\"attempts\":[1800000000,1800000001,1800000002]}");
  struct stat st;
  ASSERT_EQ(::stat(rescueCounterPath().c_str(), &st), 0);
  // Only the permission bits are compared, against the 0644 passed to the atomic write.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto refused = beginSelfRescue();
  EXPECT_FALSE(refused.admitted);
  EXPECT_FALSE(refused.inProgress);
  EXPECT_EQ(refused.reason, "24h rate limit reached");
  EXPECT_EQ(refused.retryAfter, 3600);

  // The oldest entry is exactly 24 hours old: it still counts.
  now_ = T + 86400;
  EXPECT_FALSE(beginSelfRescue().admitted);
  // One second later it no longer does, and it leaves the file with the next record.
  now_ = T + 86401;
  ASSERT_TRUE(beginSelfRescue().admitted);
  finishSelfRescue();
  EXPECT_EQ(counterText(), "{\"attempts\":[1800000001,1800000002,1800086401]}");
}

TEST_F(AdmissionTest, InProgressIsReportedBeforeTheBudget) {
  ASSERT_TRUE(beginSelfRescue().admitted);
  // The file claims three attempts, yet the running rescue is reported first and nothing is
  // recorded.
  writeCounter("{\"attempts\":[1800000000,1800000000,1800000000]}");
  auto a = beginSelfRescue();
  EXPECT_FALSE(a.admitted);
  EXPECT_TRUE(a.inProgress);
  EXPECT_EQ(a.reason, "rescue already in progress");
  EXPECT_EQ(a.retryAfter, 60);
  EXPECT_EQ(counterText(), "{\"attempts\":[1800000000,1800000000,1800000000]}");  // nothing recorded
  finishSelfRescue();
  // Once the flag is clear, the three entries in the file exhaust the budget.
  EXPECT_EQ(beginSelfRescue().reason, "24h rate limit reached");
}

TEST_F(AdmissionTest, FutureEntriesCountUntilTheyAreADayOld) {
  // An entry 100 s in the future counts now and still counts exactly one day after its own time.
  writeCounter("{\"attempts\":[1800000100]}");
  EXPECT_EQ(rescueAttemptsLast24h().value(), 1);
  now_ = T + 100 + 86400;
  EXPECT_EQ(rescueAttemptsLast24h().value(), 1);
  now_ = T + 100 + 86401;
  EXPECT_EQ(rescueAttemptsLast24h().value(), 0);
}

TEST_F(AdmissionTest, UnreadableCounterReadsAsEmptyAndIsReplaced) {
  // Each malformed text reads as zero attempts; admission at T then rewrites the file as the
  // single entry T.
  for (const std::string bad : {"{\"attempts\":[\"x\",1800000000]}", "not json", "[]", "{\"attempts\":null}",
                                "{\"attempts\":[1800000000]} trailing"}) {
    SCOPED_TRACE(bad);
    writeCounter(bad);
    EXPECT_EQ(rescueAttemptsLast24h().value(), 0);
    EXPECT_TRUE(loadRescueCounter().Attempts.empty());
    ASSERT_TRUE(beginSelfRescue().admitted);
    finishSelfRescue();
    EXPECT_EQ(counterText(), "{\"attempts\":[1800000000]}");
  }
}

TEST_F(AdmissionTest, CounterThatCannotBeWrittenRefusesEveryAdmission) {
  ::setenv("TB_INSTALL_DIR", (dir_ + "/missing").c_str(), 1);
  for (int i = 0; i < 2; ++i) {
    auto a = beginSelfRescue();
    EXPECT_FALSE(a.admitted);
    EXPECT_FALSE(a.inProgress);  // the flag stayed clear
    EXPECT_EQ(a.reason.rfind("could not persist rescue attempt: ", 0), 0u) << a.reason;
    EXPECT_EQ(a.retryAfter, 3600);
  }
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

TEST_F(AdmissionTest, CounterFailureFromTheCountSlot) {
  // A failing count slot refuses admission with its message appended, before anything is written.
  slots().rescueAttemptsLast24hFn = []() -> Result<int> { return fail("disk on fire"); };
  auto a = beginSelfRescue();
  EXPECT_FALSE(a.admitted);
  EXPECT_EQ(a.reason, "rescue attempt counter is unavailable: disk on fire");
  EXPECT_EQ(a.retryAfter, 3600);
}

TEST_F(AdmissionTest, SimultaneousAdmissionsAdmitExactlyOne) {
  constexpr int kThreads = 16;
  std::atomic<int> admitted{0}, inProgress{0}, ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The threads spin until all have started, so the admissions overlap; nobody finishes, so
    // exactly one is admitted and recorded.
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      auto a = beginSelfRescue();
      if (a.admitted) ++admitted;
      else if (a.inProgress && a.reason == "rescue already in progress" && a.retryAfter == 60) ++inProgress;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(inProgress.load(), kThreads - 1);
  EXPECT_EQ(counterText(), "{\"attempts\":[1800000000]}");
}

// The armed guard's destructor runs during unwinding and clears the flag, so the next admission
// succeeds.
TEST_F(AdmissionTest, GuardReleasesOnEveryWayOut) {
  try {
    ASSERT_TRUE(beginSelfRescue().admitted);
    SelfRescueGuard g;
    g.arm();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(beginSelfRescue().admitted);
}

}  // namespace
}  // namespace tb::rescue
