/*
 * Tests the heartbeat and the commanded rescue against local TestController servers that record
 * every request and answer with canned replies. The fixture points the install dir at a temporary
 * directory and captures log lines into a locked vector. It swaps the heartbeat hooks so the agent
 * always runs, the clock returns kNow, and rescue starts are recorded instead of run. It also
 * fakes the network recovery controller's clock, inspection and renewal. TearDown restores the
 * hooks, script settings and slots and frees any held admission.
 */
#include "rescue/heartbeat.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>

#include "base/fs.h"
#include "base/log.h"
#include "config/slots.h"
#include "rescue/admission.h"
#include "rescue/heartbeat_rescue.h"
#include "rescue/rescue_script.h"
#include "rescue/test_controller.h"

namespace tb::rescue {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::TestController;

constexpr int64_t kNow = 1'700'000'000;  // 2023-11-14T22:13:20Z

// Shared by the sink and loggedLines; each access takes this lock.
std::mutex g_logMu;
std::vector<std::string> g_lines;
void captureLine(std::string_view line) {
  std::lock_guard lock(g_logMu);
  g_lines.emplace_back(line);
}
std::vector<std::string> loggedLines() {
  std::lock_guard lock(g_logMu);
  // Returns a copy, so callers inspect lines without holding the lock.
  return g_lines;
}
// The message part of a captured line ("YYYY/MM/DD HH:MM:SS file:LINE: message\n").
std::string message(const std::string& line) {
  // The search starts at offset 20 to skip the "YYYY/MM/DD HH:MM:SS " prefix, whose colons are
  // followed by digits, not spaces. The first ": " after that ends the file:LINE part.
  auto pos = line.find(": ", 20);
  std::string m = pos == std::string::npos ? line : line.substr(pos + 2);
  if (!m.empty() && m.back() == '\n') m.pop_back();
  return m;
}

// Every request gets the same status and body.
TestController::Handler fixed(int status, std::string body = "") {
  return [=](const RecordedRequest&) { return CannedReply{status, body, {}, false}; };
}

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tb-rescue-heartbeat-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("TB_INSTALL_DIR", dir_.c_str(), 1);
    {
      std::lock_guard lock(g_logMu);
      g_lines.clear();
    }
    log::setSink(captureLine);
    // Saved copies are put back in TearDown, since these hooks and settings are process-wide.
    savedHooks_ = heartbeatHooks();
    savedScript_ = scriptSettings();
    heartbeatHooks().agentRunning = [] { return true; };
    heartbeatHooks().now = [] { return kNow; };
    // Records the decoded command instead of starting a task, so tests check exactly what would
    // have started.
    heartbeatHooks().startRescue = [this](const config::Config&, const heartbeatResponse& r) { started_.push_back(r); };
    installDefaultSlots();
    rescueCounterClock() = [] { return kNow; };
    // Frees any admission left from earlier, so each test starts with none held.
    finishSelfRescue();
    ctl_.now = [] { return std::chrono::system_clock::from_time_t(kNow); };
    // With no interfaces and renewal unsupported, a failed heartbeat under this controller cannot
    // produce a restored interface.
    ctl_.inspect = []() -> Result<std::vector<netheal::networkInterfaceState>> {
      return std::vector<netheal::networkInterfaceState>{};
    };
    ctl_.renew = [](const std::string&) -> Status { return fail("not supported"); };
    // The state file lives in the temporary directory, so save and load touch only test files.
    ctl_.path = dir_ + "/network-recovery-state.json";
  }
  void TearDown() override {
    log::setSink(nullptr);
    heartbeatHooks() = savedHooks_;
    scriptSettings() = savedScript_;
    slots().runPlatformSelfRescueFn = nullptr;
    installDefaultSlots();
    finishSelfRescue();
    ::unsetenv("TB_INSTALL_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A fresh client with a 5 s limit and no evidence, for tests where only one heartbeat matters.
  Status beat(const config::Config& cfg) {
    Client client(ClientOptions{std::chrono::milliseconds(5000), {}});
    return sendHeartbeat(cfg, client, nullptr);
  }

  std::string dir_;
  HeartbeatHooks savedHooks_;
  ScriptSettings savedScript_;
  std::vector<heartbeatResponse> started_;
  netheal::networkRecoveryController ctl_;
};

TEST_F(HeartbeatTest, BodyAndHeaders) {
  TestController ctl(fixed(200));
  config::Config cfg{"api-key-1", "host<&>", "uuid", "", ctl.baseURL() + "/", ""};
  ASSERT_TRUE(beat(cfg));
  auto reqs = ctl.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/recover/heartbeat");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("X-API-Key"), "api-key-1");
  EXPECT_EQ(reqs[0].body,
            "{\"agent_running\":true,\"hostname\":\"host\\u003c\\u0026\\u003e\",\"recover_version\":\"1.3.31\","
            "\"ts\":1700000000}");
  // An empty 200 reply starts no rescue.
  EXPECT_TRUE(started_.empty());
}

TEST_F(HeartbeatTest, SyncURLFirstThenServerURL) {
  TestController a(fixed(503, "busy"));
  TestController b(fixed(200));
  // The sixth field's URL answers 503 and is tried first. The fifth field's URL answers 200, so
  // the cycle succeeds and logs nothing.
  config::Config cfg{"k", "h", "u", "", b.baseURL(), a.baseURL()};
  Client client(ClientOptions{std::chrono::milliseconds(5000), {}});
  heartbeatCycle(cfg, client, ctl_);
  EXPECT_EQ(a.requests().size(), 1u);
  EXPECT_EQ(b.requests().size(), 1u);
  EXPECT_TRUE(loggedLines().empty());

  // The same URL as sync and server URL is contacted once.
  config::Config same{"k", "h", "u", "", b.baseURL(), " " + b.baseURL() + "//"};
  // Surrounding spaces and trailing slashes still count as the same URL, so b sees only one more
  // request.
  ASSERT_TRUE(beat(same));
  EXPECT_EQ(b.requests().size(), 2u);
}

TEST_F(HeartbeatTest, BothFailingLogsOnlyTheLastError) {
  TestController a(fixed(503, "a down"));
  TestController b(fixed(500, "  b down \n"));
  config::Config cfg{"k", "h", "u", "", b.baseURL(), a.baseURL()};
  Client client(ClientOptions{std::chrono::milliseconds(5000), {}});
  heartbeatCycle(cfg, client, ctl_);
  auto lines = loggedLines();
  ASSERT_EQ(lines.size(), 1u);
  // Only the second URL's failure is reported, with its body trimmed; the first 503 is dropped in
  // favour of the fallback.
  EXPECT_EQ(message(lines[0]), "[heartbeat] heartbeat via " + b.baseURL() + " HTTP 500: b down");
  // The recovery controller counts one failed cycle.
  EXPECT_EQ(ctl_.failures, 1);
}

TEST_F(HeartbeatTest, OnlyAWellFormedSelfRescueCommandStartsARescue) {
  struct Case {
    std::string reply;
    bool starts;
  };
  const std::string good =
      "{\"action\":\"self_rescue\",\"command_id\":7,\"os_family\":\"linux\",\"target_version\":\"1.3.32\","
      "\"server_url\":\"https://ctl.example/\"}";
  // Per these cases, keys match regardless of case, a wrong-typed os_family leaves the other
  // fields usable, and trailing whitespace after the JSON is accepted. Trailing junk, a second
  // value, a quoted or non-positive command_id, a differently spelled action, or 5000 bytes of
  // padding inside a string all start nothing.
  const std::vector<Case> cases = {
      {good, true},
      {"{\"ACTION\":\"self_rescue\",\"Command_ID\":7}", true},
      {"{\"action\":\"self_rescue\",\"command_id\":7,\"os_family\":5}", true},
      {good + std::string(5000, ' '), true},
      {"", false},
      {"{\"action\":\"self_rescue\",\"command_id\":0}", false},
      {"{\"action\":\"self_rescue\",\"command_id\":-3}", false},
      {"{\"action\":\"self-rescue\",\"command_id\":7}", false},
      {"{\"action\":\"Self_Rescue\",\"command_id\":7}", false},
      {"{\"action\":\"self_rescue\",\"command_id\":\"7\"}", false},
      {good + "x", false},
      {good + "{}", false},
      {"not json", false},
      {"{\"action\":\"self_rescue\",\"command_id\":7,\"pad\":\"" + std::string(5000, 'p') + "\"}", false},
  };
  for (const auto& c : cases) {
    // Only the first 80 characters label each case, which keeps the long padded replies out of
    // failure messages.
    SCOPED_TRACE(c.reply.substr(0, 80));
    started_.clear();
    TestController ctl(fixed(200, c.reply));
    config::Config cfg{"k", "h", "u", "", ctl.baseURL(), ""};
    ASSERT_TRUE(beat(cfg));
    ASSERT_EQ(started_.size(), c.starts ? 1u : 0u);
  }
  started_.clear();
  TestController ctl(fixed(200, good));
  // Rerun with the full command to check that every field reaches the hook as decoded, including
  // the server URL's trailing slash.
  ASSERT_TRUE(beat(config::Config{"k", "h", "u", "", ctl.baseURL(), ""}));
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].Action, "self_rescue");
  EXPECT_EQ(started_[0].CommandID, 7);
  EXPECT_EQ(started_[0].OSFamily, "linux");
  EXPECT_EQ(started_[0].TargetVersion, "1.3.32");
  EXPECT_EQ(started_[0].ServerURL, "https://ctl.example/");
}

TEST_F(HeartbeatTest, PendingEvidenceRidesOnTheFirstHeartbeatOnly) {
  netheal::networkRecoveryEvidence ev;
  ev.AttemptedAt = "2023-11-14T20:00:00Z";
  ev.Interface = "Ethernet";
  ev.BeforeIPv4 = {"169.254.1.2"};
  ev.Result = "failed";
  ev.Detail = "renewal refused";
  ctl_.state.Pending = std::make_shared<netheal::networkRecoveryEvidence>(ev);
  // Saved and reloaded into a copy, showing that pending evidence survives through the state file.
  ctl_.save();
  netheal::networkRecoveryController loaded = ctl_;
  loaded.state = {};
  loaded.load();
  ASSERT_TRUE(loaded.state.Pending);

  TestController ctl(fixed(200));
  config::Config cfg{"k", "h", "u", "", ctl.baseURL(), ""};
  Client client(ClientOptions{std::chrono::milliseconds(5000), {}});
  // The first cycle carries the evidence and, on success, clears it, so the second body has no
  // network_recovery.
  heartbeatCycle(cfg, client, loaded);
  heartbeatCycle(cfg, client, loaded);
  auto reqs = ctl.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, "{\"agent_running\":true,\"hostname\":\"h\",\"network_recovery\":" +
                              netheal::evidenceJSON(ev) + ",\"recover_version\":\"1.3.31\",\"ts\":1700000000}");
  EXPECT_EQ(reqs[1].body, "{\"agent_running\":true,\"hostname\":\"h\",\"recover_version\":\"1.3.31\",\"ts\":1700000000}");
  EXPECT_FALSE(loaded.state.Pending);
  EXPECT_EQ(ctl.connections(), 1);  // one client, one connection for the life of the loop
}

TEST_F(HeartbeatTest, RestoredInterfaceGetsAnImmediateRetryWithItsEvidence) {
  for (const bool retrySucceeds : {true, false}) {
    SCOPED_TRACE(retrySucceeds);
    {
      std::lock_guard lock(g_logMu);
      g_lines.clear();
    }
    int inspections = 0;
    netheal::networkRecoveryController ctl = ctl_;
    ctl.failures = 1;  // this cycle's failure is the second in a row
    // The first inspection shows a link-local address; later ones show a routable address with a
    // gateway, which the controller reports as restored.
    ctl.inspect = [&]() -> Result<std::vector<netheal::networkInterfaceState>> {
      netheal::networkInterfaceState itf{"eth9", true, true, {"169.254.3.4"}, {}};
      if (++inspections > 1) itf = {"eth9", true, true, {"192.168.5.9"}, {"192.168.5.1"}};
      return std::vector<netheal::networkInterfaceState>{itf};
    };
    ctl.renew = [](const std::string&) -> Status { return {}; };
    std::atomic<int> n{0};
    TestController srv([&](const RecordedRequest&) {
      // The first request always fails. The second, the retry, succeeds only in the passing
      // variant.
      return CannedReply{(++n == 1 || !retrySucceeds) ? 503 : 200, "down", {}, false};
    });
    config::Config cfg{"k", "h", "u", "", srv.baseURL(), ""};
    Client client(ClientOptions{std::chrono::milliseconds(5000), {}});
    heartbeatCycle(cfg, client, ctl);

    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The first attempt had no pending evidence, so only the retry carries the restored evidence.
    EXPECT_EQ(reqs[0].body.find("network_recovery"), std::string::npos);
    EXPECT_NE(reqs[1].body.find("\"network_recovery\":{"), std::string::npos) << reqs[1].body;
    EXPECT_NE(reqs[1].body.find("\"restored\""), std::string::npos) << reqs[1].body;
    auto lines = loggedLines();
    // Two lines cover the heartbeat failure and the recovery; one more appears when the retry
    // fails.
    ASSERT_EQ(lines.size(), retrySucceeds ? 2u : 3u);
    EXPECT_EQ(message(lines[0]), "[heartbeat] heartbeat via " + srv.baseURL() + " HTTP 503: down");
    EXPECT_EQ(message(lines[1]).rfind("[network-recovery] interface=eth9 result=restored before=[169.254.3.4] "
                                      "after=[192.168.5.9] gateways=[192.168.5.1] detail=",
                                      0),
              0u)
        << lines[1];
    if (!retrySucceeds) {
      EXPECT_EQ(message(lines[2]), "[network-recovery] restored interface but heartbeat retry failed: heartbeat via " +
                                       srv.baseURL() + " HTTP 503: down");
    }
    // A successful retry clears the pending evidence and the failure count. A failed one keeps the
    // evidence, and failures rise from 1 to 2.
    EXPECT_EQ(ctl.state.Pending != nullptr, !retrySucceeds);
    EXPECT_EQ(ctl.failures, retrySucceeds ? 0 : 2);
  }
}

// ---- Commanded rescue ----------------------------------------------------------

TestController::Handler controllerSim(std::string script, int resultStatus) {
  // Serves the script for any rescue-script fetch and the given status for everything else, with
  // body "nope" for 300 and above.
  return [=](const RecordedRequest& r) {
    if (r.target.rfind("/api/client/rescue-script/", 0) == 0) return CannedReply{200, script, {}, false};
    return CannedReply{resultStatus, resultStatus < 300 ? "" : "nope", {}, false};
  };
}

std::vector<RecordedRequest> resultPosts(const TestController& c) {
  std::vector<RecordedRequest> out;
  for (auto& r : c.requests())
    if (r.target == "/api/recover/self-rescue-result") out.push_back(r);
  return out;
}

TEST_F(HeartbeatTest, CommandedRescueRunsTheScriptAndPostsTheResult) {
  // Uses the real script path, so the script is fetched from the commanded server URL.
  slots().runPlatformSelfRescueFn = runSelfRescue;
  TestController ctl(controllerSim("echo hi; exit 3", 204));
  config::Config cfg{"key", "host-1", "u", "", "", ""};
  // An empty os family becomes linux, which is why the script target ends in /linux.
  runHeartbeatSelfRescue(cfg, "self_rescue", 7, "", "1.3.32", ctl.baseURL() + "/");

  auto reqs = ctl.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/client/rescue-script/linux");
  EXPECT_EQ(reqs[1].target, "/api/recover/self-rescue-result");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].header("X-API-Key"), "key");
  // exit_code 3 and output "hi\n" come from the script. Both timestamps are kNow formatted as RFC
  // 3339 UTC.
  EXPECT_EQ(reqs[1].body,
            "{\"command_id\":7,\"exit_code\":3,\"finished_at\":\"2023-11-14T22:13:20Z\",\"hostname\":\"host-1\","
            "\"output\":\"hi\\n\",\"started_at\":\"2023-11-14T22:13:20Z\"}");
  auto lines = loggedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(message(lines[0]), "[heartbeat-rescue] command=7 target=1.3.32 os=linux");
  EXPECT_TRUE(beginSelfRescue().admitted);  // released after the post
}

TEST_F(HeartbeatTest, ResultGoesToTheServingURLFirstAndFallsBack) {
  TestController serving(controllerSim("", 500));
  TestController commanded(controllerSim("", 204));
  slots().runPlatformSelfRescueFn = [&](const std::string&, const std::vector<std::string>& bases,
                                        const std::string&) {
    // The commanded URL comes before the configured one in the bases handed to the rescue.
    EXPECT_EQ(bases, (std::vector<std::string>{commanded.baseURL(), serving.baseURL()}));
    // 1808 A's, 8192 B's and '<' make 10001 bytes; the post keeps the last 8192, which are 8191
    // B's and the escaped '<'. Returning the serving URL as baseURL makes the result go there
    // first.
    return RescueOutcome{std::string(1808, 'A') + std::string(8192, 'B') + "<", 0, serving.baseURL() + "/", {}};
  };
  config::Config cfg{"key", "h", "u", "", serving.baseURL(), ""};
  runHeartbeatSelfRescue(cfg, "self_rescue", 9, "linux", "1.3.32", commanded.baseURL());

  // The serving base answers 500, so the post falls back to the commanded base.
  ASSERT_EQ(resultPosts(serving).size(), 1u);
  auto posts = resultPosts(commanded);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, "{\"command_id\":9,\"exit_code\":0,\"finished_at\":\"2023-11-14T22:13:20Z\",\"hostname\":\"h\","
                           "\"output\":\"" + std::string(8191, 'B') + "\\u003c\",\"started_at\":\"2023-11-14T22:13:20Z\"}");
  EXPECT_EQ(loggedLines().size(), 1u);  // the command line only

  // Every result URL failing is logged with the last error.
  TestController down(controllerSim("", 500));
  // A fetch failure skips the detached wait, and the error is posted with exit code -1.
  slots().runPlatformSelfRescueFn = [](const std::string&, const std::vector<std::string>&, const std::string&) {
    return RescueOutcome{"", -1, "", Error("fetch failed")};
  };
  runHeartbeatSelfRescue(config::Config{"key", "h", "u", "", "", ""}, "self_rescue", 10, "linux", "1", down.baseURL());
  auto lines = loggedLines();
  // Three lines: the earlier command line, this command line, and the failed post.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(message(lines[2]), "[heartbeat-rescue] result post failed: result via " + down.baseURL() + " HTTP 500: nope");
  auto failed = resultPosts(down);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].body.find("\"error\":\"fetch failed\",\"exit_code\":-1"), std::string::npos) << failed[0].body;
}

TEST_F(HeartbeatTest, SpentBudgetIsReportedToTheController) {
  bool ran = false;
  slots().runPlatformSelfRescueFn = [&](const std::string&, const std::vector<std::string>&, const std::string&) {
    ran = true;
    return RescueOutcome{};
  };
  // With three attempts reported in the last 24 hours, admission is refused for the rate limit,
  // and the rescue function never runs.
  slots().rescueAttemptsLast24hFn = []() -> Result<int> { return 3; };
  TestController ctl(controllerSim("", 200));
  runHeartbeatSelfRescue(config::Config{"key", "h", "u", "", ctl.baseURL(), ""}, "self_rescue", 11, "linux", "1", "");
  EXPECT_FALSE(ran);
  auto posts = resultPosts(ctl);
  ASSERT_EQ(posts.size(), 1u);
  const std::string msg = "self-rescue admission rejected: 24h rate limit reached";
  // The rejection is posted with its message as both error and output, and exit code 1.
  EXPECT_EQ(posts[0].body, "{\"command_id\":11,\"error\":\"" + msg +
                               "\",\"exit_code\":1,\"finished_at\":\"2023-11-14T22:13:20Z\",\"hostname\":\"h\","
                               "\"output\":\"" + msg + "\",\"started_at\":\"2023-11-14T22:13:20Z\"}");
  auto lines = loggedLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(message(lines[1]), "[heartbeat-rescue] command=11 rejected: 24h rate limit reached");
}

TEST_F(HeartbeatTest, SecondCommandWhileOneRunsPostsNothing) {
  // Nothing in the test body releases this admission; TearDown's finishSelfRescue frees it.
  ASSERT_TRUE(beginSelfRescue().admitted);  // a rescue in progress
  TestController ctl(controllerSim("", 200));
  runHeartbeatSelfRescue(config::Config{"key", "h", "u", "", ctl.baseURL(), ""}, "self_rescue", 12, "mac", "2", "");
  // A command that finds a rescue in progress sends no request at all.
  EXPECT_TRUE(ctl.requests().empty());
  auto lines = loggedLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(message(lines[0]), "[heartbeat-rescue] command=12 target=2 os=mac");
  EXPECT_EQ(message(lines[1]), "[heartbeat-rescue] command=12 rejected: rescue already in progress");
  // The running rescue still owns the admission.
  EXPECT_TRUE(beginSelfRescue().inProgress);
}

}  // namespace
}  // namespace tb::rescue
