/*
 * Tests the systemd side of agent control against a shell script named systemctl placed first on
 * PATH, with the package-runtime variables unset so every call takes the systemd path. Each test
 * writes per-call snippets into the script's directory, then calls isAgentRunning, restartLinux,
 * restartAgentService or the default slots. It compares the outcome and the calls.log the script
 * appends to, which shows which units were asked and in what order. An unanswered call falls
 * through to the script's missing-unit reply with exit status 4.
 */
#include <gtest/gtest.h>

#include "agent_control/agent_control.h"
#include "agent_control/test_support.h"

namespace tb::agent {
namespace {

using namespace tb::agent::testing;

// A stand-in systemctl on a PATH of its own. Each "<verb>-<unit>" file in its
// directory is a shell snippet run for that call; without one the call fails
// like a missing unit. Every call is recorded in calls.log.
class SystemctlTest : public ::testing::Test {
 protected:
  // With these package variables unset, isAgentRunning and restartAgentService take the systemctl
  // path rather than the package runtime.
  void SetUp() override {
    env.unset("SYNOPKG_PKGNAME");
    env.unset("SYNOPKG_PKGDEST");
    env.set("PATH", bin.path());
    // The script logs its arguments and sources the "<verb>-<unit>" snippet if present. A snippet
    // that exits ends the call there; otherwise the script prints the missing-unit line on stderr
    // and "inactive" on stdout, then exits with status 4.
    writeFile(bin / "systemctl",
              "#!/bin/sh\n"
              "d=${0%/*}\n"
              "echo \"$*\" >> \"$d/calls.log\"\n"
              "if [ -f \"$d/$1-$2\" ]; then . \"$d/$1-$2\"; fi\n"
              "echo \"Unit $2.service could not be found.\" >&2\n"
              "echo inactive\n"
              "exit 4\n",
              0755);
  }
  void behave(const std::string& verbUnit, const std::string& snippet) { writeFile(bin / verbUnit, snippet); }
  std::string calls() { return fs::exists(bin / "calls.log") ? readFile(bin / "calls.log") : ""; }
  // PATH then holds no systemctl at all, so starting the command itself fails.
  void noSystemctl() { env.set("PATH", empty.path()); }

  TempDir bin, empty;
  EnvGuard env;
};

TEST_F(SystemctlTest, CurrentUnitActiveSkipsOlderUnit) {
  behave("is-active-tb-agent", "echo active\necho 'noise on stderr' >&2\nexit 0\n");
  EXPECT_TRUE(isAgentRunning());
  // A single call: an active current unit means the older unit is never asked. The stderr noise is
  // not captured by the is-active check, so the output trims to exactly "active".
  EXPECT_EQ(calls(), "is-active tb-agent\n");
}

TEST_F(SystemctlTest, OlderUnitActive) {
  // Blanks and blank lines around "active" are trimmed away, so this still counts as running.
  behave("is-active-qrn-agent", "printf ' active \\n\\n'\nexit 0\n");
  EXPECT_TRUE(isAgentRunning());
  EXPECT_EQ(calls(), "is-active tb-agent\nis-active qrn-agent\n");
}

TEST_F(SystemctlTest, OnlyExactActiveWithStatusZeroCounts) {
  EXPECT_FALSE(isAgentRunning());  // neither unit exists
  // Each rule in turn: "activating" is not "active", status 3 fails despite "active", letter case
  // matters, and death by a signal is not an exit.
  behave("is-active-tb-agent", "echo activating\nexit 0\n");
  behave("is-active-qrn-agent", "echo active\nexit 3\n");
  EXPECT_FALSE(isAgentRunning());
  behave("is-active-qrn-agent", "echo 'Active'\nexit 0\n");
  EXPECT_FALSE(isAgentRunning());
  behave("is-active-qrn-agent", "kill -9 $$\n");
  EXPECT_FALSE(isAgentRunning());
  noSystemctl();
  EXPECT_FALSE(isAgentRunning());
}

TEST_F(SystemctlTest, RestartCurrentUnit) {
  behave("restart-tb-agent", "echo restarting\nexit 0\n");
  auto r = restartAgentService();
  EXPECT_TRUE(r.restarted);
  EXPECT_EQ(r.message, "agent restart completed through systemd");
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(calls(), "restart tb-agent\n");
}

TEST_F(SystemctlTest, RestartFallsBackToOlderUnit) {
  behave("restart-qrn-agent", "exit 0\n");
  auto r = restartAgentService();
  EXPECT_TRUE(r.restarted);
  EXPECT_EQ(r.message, "agent restart completed through systemd");
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(calls(), "restart tb-agent\nrestart qrn-agent\n");
}

// Each attempt's output is stdout and stderr merged and trimmed at both ends. The older unit has
// no snippet, so it contributes the script's default reply with exit status 4.
TEST_F(SystemctlTest, RestartFailureJoinsBothAttempts) {
  behave("restart-tb-agent", "echo '  Job for tb-agent.service failed.'\necho 'See the journal.  ' >&2\nexit 1\n");
  auto st = restartLinux();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message,
            "systemctl restart tb-agent: exit status 1 (Job for tb-agent.service failed.\nSee the journal.); "
            "qrn-agent: exit status 4 (Unit qrn-agent.service could not be found.\ninactive)");

  // The older unit's restart now dies by SIGKILL, reported as "signal: killed" with empty output
  // in the brackets.
  behave("restart-qrn-agent", "kill -9 $$\n");
  auto r = restartAgentService();
  EXPECT_FALSE(r.restarted);
  EXPECT_EQ(r.message, "");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->message.ends_with("; qrn-agent: signal: killed ()")) << r.error->message;
}

TEST_F(SystemctlTest, NoSystemctlAtAll) {
  noSystemctl();
  const std::string missing = R"(exec: "systemctl": executable file not found in $PATH)";
  auto r = restartAgentService();
  EXPECT_FALSE(r.restarted);
  EXPECT_EQ(r.message, "");
  ASSERT_TRUE(r.error.has_value());
  // When systemctl cannot be started, both attempts carry the start error and an empty output.
  EXPECT_EQ(r.error->message, "systemctl restart tb-agent: " + missing + " (); qrn-agent: " + missing + " ()");
}

TEST_F(SystemctlTest, DefaultSlots) {
  slots().restartAgentServiceFn = nullptr;
  slots().runPlatformSelfRescueFn = nullptr;
  installDefaultSlots();
  ASSERT_TRUE(slots().restartAgentServiceFn);
  ASSERT_TRUE(slots().runPlatformSelfRescueFn);
  behave("restart-tb-agent", "exit 0\n");
  EXPECT_TRUE(slots().restartAgentServiceFn().restarted);

  // Outside the package the self-rescue is the controller's script; with no
  // controller to ask it reports a failure without an exit status.
  auto out = slots().runPlatformSelfRescueFn("key", {}, "linux");
  EXPECT_EQ(out.exitCode, -1);
  EXPECT_TRUE(out.error.has_value());
  EXPECT_EQ(out.baseURL, "");
  // Only the restart reached systemctl; the self-rescue made no systemctl call.
  EXPECT_EQ(calls(), "restart tb-agent\n");
}

}  // namespace
}  // namespace tb::agent
