/*
 * Tests runSelfRescue end to end against TestController instances, which are local HTTP servers
 * that send canned replies and record requests and connections. RunnerTest saves the global
 * settings in SetUp, shortens the download limit, and makes a temporary directory. TearDown
 * restores the settings and removes that directory, so a test that changes scriptSettings does not
 * affect the next one. The scripts run under a real sh, and the group-kill test reads /proc to see
 * whether a grandchild is gone.
 */
#include "rescue/rescue_script.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "base/fs.h"
#include "base/text.h"
#include "rescue/test_controller.h"

namespace tb::rescue {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::TestController;

// Every request to this handler gets HTTP 200 with the script as body. The lambda holds its own
// copy of the script.
TestController::Handler serve(std::string script) {
  return [script = std::move(script)](const RecordedRequest&) { return CannedReply{200, script, {}, false}; };
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before any change so that TearDown can restore timeLimit and outputGrace as well as
    // downloadLimit.
    saved_ = scriptSettings();
    scriptSettings().downloadLimit = std::chrono::milliseconds(5000);
    char tmpl[] = "/tmp/tb-rescue-runner-XXXXXX";
    // This directory holds the grandchild pid file, and it serves as an empty PATH for the
    // powershell test.
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    scriptSettings() = saved_;
    if (std::system(("rm -rf " + dir_).c_str()) != 0) ADD_FAILURE() << "cleanup";
  }
  ScriptSettings saved_;
  std::string dir_;
};

TEST_F(RunnerTest, ScriptExitCodeAndOutputAreReported) {
  TestController ctl(serve("echo hi; exit 3"));
  // The trailing "//" checks trimming. The request target has no doubled slash, and baseURL equals
  // the controller URL without slashes.
  auto out = runSelfRescue("key-1", {ctl.baseURL() + "//"}, "linux");
  EXPECT_EQ(out.output, "hi\n");
  EXPECT_EQ(out.exitCode, 3);
  EXPECT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.baseURL, ctl.baseURL());
  auto reqs = ctl.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/client/rescue-script/linux");
  EXPECT_EQ(reqs[0].header("X-API-Key"), "key-1");
  EXPECT_TRUE(reqs[0].body.empty());
}

TEST_F(RunnerTest, StandardErrorIsMergedInWriteOrder) {
  TestController ctl(serve("echo one; echo two >&2; echo three"));
  // Stdout and stderr share one merged capture, so lines keep the order they were written in.
  auto out = runSelfRescue("k", {ctl.baseURL()}, "linux");
  EXPECT_EQ(out.output, "one\ntwo\nthree\n");
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_FALSE(out.error);
}

TEST_F(RunnerTest, UntrustedBaseURLsAreSkippedWithoutARequest) {
  TestController untrusted(serve("echo wrong"));
  TestController good(serve("echo right"));
  std::string port = std::to_string(untrusted.port());
  // The first three URLs point at the untrusted controller's port but are expected to be refused
  // before any connection. Only the fourth is fetched.
  auto out = runSelfRescue("k",
                           {"http://user@127.0.0.1:" + port, "http://0.0.0.0:" + port,
                            "ftp://127.0.0.1:" + port, good.baseURL()},
                           "linux");
  EXPECT_EQ(out.output, "right\n");
  EXPECT_EQ(out.baseURL, good.baseURL());
  EXPECT_EQ(untrusted.connections(), 0);

  // With only an untrusted URL there is no request at all. The result carries the trust error and
  // exitCode -1.
  auto none = runSelfRescue("k", {"http://0.0.0.0:" + port}, "linux");
  EXPECT_EQ(none.exitCode, -1);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->message, "untrusted recovery controller URL");
  EXPECT_EQ(untrusted.connections(), 0);
}

TEST_F(RunnerTest, RedirectsAreVettedAndCarryTheKey) {
  TestController target(serve("echo redirected"));
  TestController trustedHop([&](const RecordedRequest&) {
    // The hop redirects to the target controller on localhost. The script comes from the target,
    // yet baseURL names the hop.
    return CannedReply{302, "", {{"Location", "http://localhost:" + std::to_string(target.port()) + "/s/linux"}}, false};
  });
  auto out = runSelfRescue("key-2", {trustedHop.baseURL()}, "linux");
  EXPECT_EQ(out.output, "redirected\n");
  EXPECT_EQ(out.baseURL, trustedHop.baseURL());
  auto reqs = target.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/s/linux");
  // The API key header is still sent on the redirected request.
  EXPECT_EQ(reqs[0].header("X-API-Key"), "key-2");

  // A plain-http target that is not loopback is refused before any connection.
  std::string loc = "http://0.0.0.0:" + std::to_string(target.port()) + "/evil";
  TestController badHop([&](const RecordedRequest&) { return CannedReply{302, "moved", {{"Location", loc}}, false}; });
  int before = target.connections();
  auto bad = runSelfRescue("k", {badHop.baseURL()}, "linux");
  EXPECT_EQ(bad.exitCode, -1);
  ASSERT_TRUE(bad.error);
  // The refused redirect surfaces as the send error for the base URL. The message is wrapped with
  // the quoted redirect URL.
  EXPECT_EQ(bad.error->message,
            "fetch rescue script via " + badHop.baseURL() + ": Get " + quoteGo(loc) + ": untrusted rescue redirect");
  // The send itself failed, so no body reached lastBody and output stays empty.
  EXPECT_EQ(bad.output, "");
  EXPECT_EQ(target.connections(), before);
}

TEST_F(RunnerTest, NotFoundEverywhereCarriesTheLastBody) {
  TestController a([](const RecordedRequest&) { return CannedReply{404, "a missing", {}, false}; });
  TestController b([](const RecordedRequest&) { return CannedReply{404, "b missing", {}, false}; });
  // Both a and b answer 404, and the third URL is untrusted. The error comes from the third URL
  // and the body from b.
  auto out = runSelfRescue("k", {a.baseURL(), b.baseURL(), "http://0.0.0.0:1"}, "linux");
  EXPECT_EQ(out.exitCode, -1);
  EXPECT_EQ(out.output, "b missing");
  EXPECT_EQ(out.baseURL, "");
  ASSERT_TRUE(out.error);
  // The last base URL was untrusted, so its error wins; the body read before stays.
  EXPECT_EQ(out.error->message, "untrusted recovery controller URL");

  // Without the untrusted URL, the last error is b's HTTP status.
  auto two = runSelfRescue("k", {a.baseURL(), b.baseURL()}, "linux");
  ASSERT_TRUE(two.error);
  EXPECT_EQ(two.error->message, "rescue-script via " + b.baseURL() + " HTTP 404");
  EXPECT_EQ(two.output, "b missing");
}

TEST_F(RunnerTest, UnreachableAndHangingControllersFailWithinTheLimit) {
  scriptSettings().downloadLimit = std::chrono::milliseconds(400);
  // This controller never completes its reply, so only the 400 ms download limit ends the fetch.
  TestController hang([](const RecordedRequest&) { return CannedReply{200, "", {}, true}; });
  auto out = runSelfRescue("k", {hang.baseURL()}, "linux");
  EXPECT_EQ(out.exitCode, -1);
  ASSERT_TRUE(out.error);
  // Only the prefix is checked, because the rest of the client error text is not fixed.
  EXPECT_TRUE(startsWith(out.error->message, "fetch rescue script via " + hang.baseURL() + ": Get \""))
      << out.error->message;
}

TEST_F(RunnerTest, EmptyBaseURLListIsAFailure) {
  auto out = runSelfRescue("k", {}, "linux");
  EXPECT_EQ(out.exitCode, -1);
  EXPECT_EQ(out.baseURL, "");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "no controller URL configured to fetch a rescue script from");
}

TEST_F(RunnerTest, WindowsFamilyWithoutPowershellReportsTheStartError) {
  TestController ctl(serve("Write-Output hi"));
  std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir_.c_str(), 1);
  auto out = runSelfRescue("k", {ctl.baseURL()}, "windows");
  ::setenv("PATH", savedPath.c_str(), 1);
  EXPECT_EQ(out.exitCode, -1);
  // The fetch succeeded, so baseURL is set even though the process never started.
  EXPECT_EQ(out.baseURL, ctl.baseURL());
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "exec: \"powershell\": executable file not found in $PATH");
}

TEST_F(RunnerTest, OutputHeldOpenAfterExitZeroIsAnError) {
  // The background subshell keeps output open for 2 s, which is longer than this 300 ms grace.
  scriptSettings().outputGrace = std::chrono::milliseconds(300);
  struct Case {
    int code;
    int wantExit;
    bool wantError;
  };
  // An exit of 0 with held-open output gives an error and -1. An exit of 2 gives exit code 2 and
  // no error, because the non-zero exit is checked first.
  for (const Case c : {Case{0, -1, true}, Case{2, 2, false}}) {
    SCOPED_TRACE(c.code);
    TestController ctl(serve("(sleep 2; echo late) & echo started; exit " + std::to_string(c.code)));
    auto out = runSelfRescue("k", {ctl.baseURL()}, "linux");
    EXPECT_EQ(out.exitCode, c.wantExit);
    // "late" is never captured, because collection stops once the grace period ends.
    EXPECT_EQ(out.output, "started\n");
    EXPECT_EQ(out.error.has_value(), c.wantError);
    if (c.wantError) {
      EXPECT_EQ(out.error->message, "exec: WaitDelay expired before I/O complete");
    }
  }
}

TEST_F(RunnerTest, TimeLimitKillsTheWholeGroup) {
  scriptSettings().timeLimit = std::chrono::milliseconds(500);
  scriptSettings().outputGrace = std::chrono::milliseconds(300);
  std::string pidFile = dir_ + "/grandchild.pid";
  // The backgrounded sleep is a grandchild in the same process group. Its pid goes to a file, and
  // wait keeps the shell alive past the 500 ms limit.
  TestController ctl(serve("sleep 30 & echo $! > " + pidFile + "; echo started; wait"));
  auto out = runSelfRescue("k", {ctl.baseURL()}, "linux");
  EXPECT_EQ(out.exitCode, -1);
  EXPECT_EQ(out.output, "started\n");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "rescue timed out after 500ms");

  auto pidText = fs::readFile(pidFile);
  ASSERT_TRUE(pidText);
  pid_t pid = static_cast<pid_t>(std::stol(std::string(trimSpace(*pidText))));
  // The grandchild was killed with its group; allow a moment for it to be reaped.
  bool gone = false;
  // Polls for up to about 2 s (100 rounds of 20 ms). The grandchild counts as gone when its /proc
  // entry is missing or its state is zombie.
  for (int i = 0; i < 100 && !gone; ++i) {
    auto stat = fs::readFile("/proc/" + std::to_string(pid) + "/stat");
    gone = !stat || stat->find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
  // Kills the leftover sleep so it does not outlive the test.
  if (!gone) ::kill(pid, SIGKILL);
}

TEST_F(RunnerTest, ScriptKilledBySignalHasNoError) {
  // The shell sends SIGKILL to itself. Output up to that point is kept, exitCode is -1, and there
  // is no error.
  TestController ctl(serve("echo going; kill -9 $$"));
  auto out = runSelfRescue("k", {ctl.baseURL()}, "linux");
  EXPECT_EQ(out.exitCode, -1);
  EXPECT_EQ(out.output, "going\n");
  EXPECT_FALSE(out.error);
}

}  // namespace
}  // namespace tb::rescue
