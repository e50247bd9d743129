/*
 * Tests the package-runtime side of agent control with real processes. It covers recognition from
 * given environment lists and from the live environment, the PID-file liveness test against copies
 * of a long-running program made by copySleep under chosen names, and starting the agent through a
 * shell wrapper under a temporary SYNOPKG_PKGDEST. Fixtures set variables through EnvGuard, keep
 * files in a TempDir and start children through Children. StartSynologyAgentTest shortens the
 * verify interval, restores the saved settings afterwards and kills the started agent by its
 * recorded PID, using childrenOfSelf to find leftovers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent_control/agent_control.h"
#include "agent_control/test_support.h"
#include "base/text.h"

namespace tb::agent {
namespace {

using namespace tb::agent::testing;

TEST(SynologyPackageRuntime, Environment) {
  const std::string dest = "SYNOPKG_PKGDEST=/volume1/@appstore/TollbrookBackup";
  const std::string dir = "TB_INSTALL_DIR=/volume1/tb";
  struct Case {
    const char* name;
    const char* os;
    std::vector<std::string> env;
    bool want;
  };
  // Each case shows one rule. Values are trimmed and the name match is exact and case-sensitive.
  // Blank or missing directories fail, entries without '=' are skipped and the last duplicate
  // wins. Values split at the first '=', and only the os name "linux" counts.
  const Case cases[] = {
      {"all set", "linux", {"SYNOPKG_PKGNAME=TollbrookBackup", dest, dir}, true},
      {"blanks around name", "linux", {"SYNOPKG_PKGNAME= \tTollbrookBackup \n", dest, dir}, true},
      {"other letter case", "linux", {"SYNOPKG_PKGNAME=tollbrookbackup", dest, dir}, false},
      {"name with extra character", "linux", {"SYNOPKG_PKGNAME=TollbrookBackup2", dest, dir}, false},
      {"install dir blank", "linux", {"SYNOPKG_PKGNAME=TollbrookBackup", dest, "TB_INSTALL_DIR=   "}, false},
      {"install dir missing", "linux", {"SYNOPKG_PKGNAME=TollbrookBackup", dest}, false},
      {"pkgdest empty", "linux", {"SYNOPKG_PKGNAME=TollbrookBackup", "SYNOPKG_PKGDEST=", dir}, false},
      {"pkgdest blank", "linux", {"SYNOPKG_PKGNAME=TollbrookBackup", "SYNOPKG_PKGDEST= \t", dir}, false},
      {"entry without =", "linux", {"SYNOPKG_PKGNAME=TollbrookBackup", "GARBAGE", dest, dir}, true},
      {"later entry wins", "linux", {"SYNOPKG_PKGNAME=TollbrookBackup", dest, dir, "SYNOPKG_PKGNAME=Other"}, false},
      {"later entry wins back", "linux", {"SYNOPKG_PKGNAME=Other", dest, dir, "SYNOPKG_PKGNAME=TollbrookBackup"}, true},
      {"value holding =", "linux", {"SYNOPKG_PKGNAME=TollbrookBackup", "SYNOPKG_PKGDEST==", dir}, true},
      {"other os", "darwin", {"SYNOPKG_PKGNAME=TollbrookBackup", dest, dir}, false},
      {"os letter case", "Linux", {"SYNOPKG_PKGNAME=TollbrookBackup", dest, dir}, false},
      {"empty environment", "linux", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(synologyPackageRuntime(c.os, c.env), c.want) << c.name;
}

TEST(SynologyPackageRuntime, ReadsOwnEnvironment) {
  TempDir tmp;
  EnvGuard env;
  env.set("SYNOPKG_PKGNAME", "TollbrookBackup");
  env.set("SYNOPKG_PKGDEST", tmp / "pkg");
  // The blanks around TB_INSTALL_DIR are trimmed both for recognition and for the PID path, and
  // the trailing slash yields no doubled slash.
  env.set("TB_INSTALL_DIR", " " + tmp.path() + "/install/ ");
  EXPECT_TRUE(isSynologyPackageRuntime());
  EXPECT_EQ(synologyAgentPIDPath(), tmp.path() + "/install/tb-agent.pid");
  // A blank install directory on its own turns recognition off.
  env.set("TB_INSTALL_DIR", " ");
  EXPECT_FALSE(isSynologyPackageRuntime());
}

class SynologyAgentRunningTest : public ::testing::Test {
 protected:
  void SetUp() override { env.set("TB_INSTALL_DIR", tmp / "install"); }
  void pidFile(const std::string& text) { writeFile(tmp / "install/tb-agent.pid", text, 0600); }
  // Starts the copy with argument "30" and waits until /proc shows the given name as its
  // executable, so a test never runs before the exec has happened.
  pid_t startCopy(const std::string& name) {
    std::string exe = tmp / ("bin/" + name);
    copySleep(exe);
    pid_t pid = kids.start({exe, "30"});
    EXPECT_TRUE(waitForExe(pid, name));
    return pid;
  }

  TempDir tmp;
  EnvGuard env;
  Children kids;
};

TEST_F(SynologyAgentRunningTest, LiveAgentProcesses) {
  // Every base name starting with "tb-agent" counts, and blanks and extra newlines around the PID
  // are trimmed.
  for (const char* name : {"tb-agent", "tb-agent-x", "tb-agent-old"}) {
    pid_t pid = startCopy(name);
    pidFile(std::to_string(pid) + "\n");
    EXPECT_TRUE(synologyAgentRunning()) << name;
    pidFile("  " + std::to_string(pid) + "  \n\n");
    EXPECT_TRUE(synologyAgentRunning()) << name << " with blanks";
  }
}

TEST_F(SynologyAgentRunningTest, ReplacedExecutableStillCounts) {
  pid_t pid = startCopy("tb-agent-x");
  // Removing the running file makes /proc/<pid>/exe end in " (deleted)", and the process must
  // still count as the agent.
  ASSERT_EQ(::unlink((tmp / "bin/tb-agent-x").c_str()), 0);
  std::error_code ec;
  auto link = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  ASSERT_TRUE(link.ends_with(" (deleted)")) << link;
  pidFile(std::to_string(pid) + "\n");
  EXPECT_TRUE(synologyAgentRunning());
}

TEST_F(SynologyAgentRunningTest, NotTheAgent) {
  // A process running something else (as the wrapper does before it execs).
  pid_t other = startCopy("sh");
  pidFile(std::to_string(other) + "\n");
  EXPECT_FALSE(synologyAgentRunning());
  // Containing "tb-agent" is not enough: the base name must start with it. This PID file also has
  // no trailing newline.
  pid_t prefixed = startCopy("my-tb-agent");
  pidFile(std::to_string(prefixed));
  EXPECT_FALSE(synologyAgentRunning());

  // A process that has ended and been reaped.
  pid_t gone = kids.start({"/bin/true"});
  int st;
  // Waited for, so the PID names no process at all rather than a zombie.
  ASSERT_EQ(::waitpid(gone, &st, 0), gone);
  pidFile(std::to_string(gone));
  EXPECT_FALSE(synologyAgentRunning());

  // None of these is a single integer above 1: PID 1, zero, a negative, a signed zero, a word,
  // empty text, two numbers, hex notation and a value past the 64-bit range.
  for (const char* text : {"1", "0", "-5", "+0", "agent", "", "12 34", "0x10", "99999999999999999999"}) {
    pidFile(text);
    EXPECT_FALSE(synologyAgentRunning()) << "PID file: " << text;
  }
  // No PID file at all also reads as not running.
  std::filesystem::remove(tmp / "install/tb-agent.pid");
  EXPECT_FALSE(synologyAgentRunning());
}

// Start of the agent through the package's wrapper.
class StartSynologyAgentTest : public ::testing::Test {
 protected:
  // The wrapper and PID paths follow from these variables, and the agent program is a copy made by
  // copySleep. A 20 ms interval keeps failing verifications short.
  void SetUp() override {
    env.set("SYNOPKG_PKGNAME", "TollbrookBackup");
    env.set("SYNOPKG_PKGDEST", tmp / "pkg");
    env.set("TB_INSTALL_DIR", tmp / "install");
    std::filesystem::create_directories(tmp / "install");
    copySleep(agentExe);
    saved = synologySettings();
    synologySettings().verifyInterval = std::chrono::milliseconds(20);
  }
  void TearDown() override {
    // The started wrapper/agent is a child of this process: end it by its PID;
    // the service's own reaper collects it.
    auto pid = parseInt64(trimSpace(readFile(pidPath)));
    if (pid && *pid > 1) {
      for (pid_t c : childrenOfSelf()) {
        // Only a direct child with the recorded PID is killed, so a process that merely reuses
        // that number elsewhere is untouched.
        if (c == *pid) ::kill(c, SIGKILL);
      }
    }
    synologySettings() = saved;
  }
  // Writes the wrapper as a /bin/sh script; the mode is 0755 unless a test needs it otherwise.
  void wrapper(const std::string& body, mode_t mode = 0755) { writeFile(wrapperPath, "#!/bin/sh\n" + body, mode); }
  // Waits until no child of this process is left, zombies included.
  bool noChildrenLeft() {
    // Polls up to 300 times, 10 ms apart, which allows about three seconds for the child list to
    // empty.
    for (int i = 0; i < 300; ++i) {
      if (childrenOfSelf().empty()) return true;
      ::usleep(10'000);
    }
    return false;
  }

  TempDir tmp;
  EnvGuard env;
  SynologySettings saved;
  const std::string wrapperPath = tmp / "pkg/bin/tollbrook-backup.sh";
  const std::string agentExe = tmp / "agent/tb-agent";
  const std::string logPath = tmp / "install/tb-agent.log";
  const std::string pidPath = tmp / "install/tb-agent.pid";
};

TEST_F(StartSynologyAgentTest, WrapperThatExecsTheAgent) {
  // The existing line and mode 0640 must survive, since the log is opened for append and its mode
  // is not reset.
  writeFile(logPath, "earlier line\n", 0640);  // appended to, mode kept
  // The agent comes up only after a few liveness tests have failed.
  wrapper("echo wrapper starting\necho wrapper warning >&2\nsleep 0.2\nexec " + agentExe + " 30\n");
  ASSERT_TRUE(startSynologyAgent().has_value());

  // The PID file must hold the number followed by exactly one newline.
  const std::string pidText = readFile(pidPath);
  ASSERT_TRUE(pidText.ends_with("\n"));
  auto pid = parseInt64(pidText.substr(0, pidText.size() - 1));
  ASSERT_TRUE(pid.has_value()) << pidText;
  // The PID is the wrapper's own: a direct child of this process, now the agent.
  auto kids = childrenOfSelf();
  // The recorded PID is the wrapper's, which exec turned into the agent, so it is a direct child
  // of this process and passes the liveness test.
  EXPECT_NE(std::find(kids.begin(), kids.end(), static_cast<pid_t>(*pid)), kids.end());
  EXPECT_TRUE(synologyAgentRunning());
  // The started wrapper stays in this process's group.
  EXPECT_EQ(::getpgid(static_cast<pid_t>(*pid)), ::getpgrp());

  // The wrapper's stdout and stderr both land in the log, after the earlier line.
  EXPECT_EQ(readFile(logPath), "earlier line\nwrapper starting\nwrapper warning\n");
  struct stat st;
  ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(pidPath.c_str(), &st), 0);
  // The PID file is created owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StartSynologyAgentTest, NewFilesGetOwnerOnlyMode) {
  wrapper("exec " + agentExe + " 30\n");
  ASSERT_TRUE(startSynologyAgent().has_value());
  struct stat st;
  ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
  // A log that the start itself creates gets mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StartSynologyAgentTest, WrapperUnavailable) {
  const std::string want = "Synology agent wrapper unavailable at " + wrapperPath;
  auto st = startSynologyAgent();  // missing
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, want);

  wrapper("exec " + agentExe + " 30\n", 0644);  // not executable
  st = startSynologyAgent();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, want);
  // The wrapper is checked before anything is written, so neither file exists after a refusal.
  EXPECT_FALSE(fs::exists(logPath));
  EXPECT_FALSE(fs::exists(pidPath));

  // Any one execute bit will do, through a symbolic link as well.
  const std::string real = tmp / "pkg/real-wrapper.sh";
  // Mode 0701 sets only the other-execute bit, and stat follows the link to the real script.
  writeFile(real, "#!/bin/sh\nexec " + agentExe + " 30\n", 0701);
  std::filesystem::remove(wrapperPath);
  std::filesystem::create_symlink(real, wrapperPath);
  EXPECT_TRUE(startSynologyAgent().has_value());
}

TEST_F(StartSynologyAgentTest, WrapperThatExitsAtOnce) {
  wrapper("exit 0\n");
  // Five tests 20 ms apart bound the wait for a wrapper that is already gone.
  synologySettings().verifyTests = 5;
  auto st = startSynologyAgent();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "Synology package agent did not stay running");
  // The PID file is still written before verification, and the background reaper collects the
  // exited wrapper so no zombie remains.
  EXPECT_TRUE(fs::exists(pidPath));
  EXPECT_TRUE(noChildrenLeft()) << "the exited wrapper was not reaped";
}

TEST_F(StartSynologyAgentTest, WrapperThatKeepsRunningAsSomethingElse) {
  // The wrapper stays alive but never becomes the agent executable.
  wrapper("exec sleep 30\n");
  synologySettings().verifyTests = 5;
  auto st = startSynologyAgent();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "Synology package agent did not stay running");
}

TEST_F(StartSynologyAgentTest, StartAndLogFailures) {
  // The log directory does not exist.
  env.set("TB_INSTALL_DIR", tmp / "missing");
  wrapper("exec " + agentExe + " 30\n");
  auto st = startSynologyAgent();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message,
            "open Synology agent log: open " + tmp.path() + "/missing/tb-agent.log: no such file or directory");
  env.set("TB_INSTALL_DIR", tmp / "install");

  // Executable bits on something the kernel cannot run.
  writeFile(wrapperPath, std::string("\x7f" "ELF\x02\x01\x01 not a program"), 0755);
  st = startSynologyAgent();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "start Synology package agent: fork/exec " + wrapperPath + ": exec format error");
  EXPECT_TRUE(fs::exists(logPath));
  EXPECT_FALSE(fs::exists(pidPath));
}

TEST_F(StartSynologyAgentTest, PIDFileWriteFailureKillsTheChild) {
  // A directory at the PID path makes the open fail, and the started child must then be killed and
  // reaped.
  std::filesystem::create_directories(pidPath);  // a directory where the file belongs
  wrapper("exec " + agentExe + " 30\n");
  auto st = startSynologyAgent();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "write Synology agent PID: open " + pidPath + ": is a directory");
  EXPECT_TRUE(noChildrenLeft()) << "the started wrapper was not killed and reaped";
}

// The restart and the platform self-rescue inside the package runtime.
TEST_F(StartSynologyAgentTest, RestartAndSelfRescueInPackage) {
  EnvGuard path;
  path.set("PATH", tmp / "no-such-dir");  // systemd must never be asked
  wrapper("exec " + agentExe + " 30\n");

  // With the agent down, the restart starts it through the wrapper and verifies it.
  auto r = restartAgentService();
  EXPECT_TRUE(r.restarted);
  EXPECT_EQ(r.message, "Synology package agent started and verified running");
  EXPECT_FALSE(r.error.has_value());
  const std::string firstPID = readFile(pidPath);

  // Alive: the restart refuses and nothing new is started.
  r = restartAgentService();
  EXPECT_FALSE(r.restarted);
  EXPECT_EQ(r.message, "Synology package agent is already running; guarded self-rescue is required for forced repair");
  EXPECT_FALSE(r.error.has_value());
  // The PID file is unchanged, which shows no second start took place.
  EXPECT_EQ(readFile(pidPath), firstPID);

  auto out = runPlatformSelfRescue("key", {"https://controller.invalid"}, "linux");
  EXPECT_EQ(out.output, "Synology package agent is already running; no restart performed");
  EXPECT_EQ(out.exitCode, 0);
  // Inside the package no controller is asked, so baseURL stays empty even though a URL was given.
  EXPECT_EQ(out.baseURL, "");
  EXPECT_FALSE(out.error.has_value());
  EXPECT_TRUE(isAgentRunning());

  // Down: the self-rescue starts it without contacting any controller.
  auto pid = parseInt64(trimSpace(firstPID));
  ASSERT_TRUE(pid.has_value());
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  // The agent is a child of this process; once it is reaped, the PID file names a process that is
  // gone.
  ASSERT_TRUE(noChildrenLeft());
  EXPECT_FALSE(isAgentRunning());
  out = runPlatformSelfRescue("key", {"https://controller.invalid"}, "linux");
  EXPECT_EQ(out.output, "Synology package agent started; normal agent update convergence will continue through RMM");
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_EQ(out.baseURL, "");
  EXPECT_FALSE(out.error.has_value());
  // A different PID file shows that a new start took place.
  EXPECT_NE(readFile(pidPath), firstPID);

  // Down and the wrapper gone: exit code 1 with the start's error.
  for (pid_t c : childrenOfSelf()) ::kill(c, SIGKILL);
  ASSERT_TRUE(noChildrenLeft());
  std::filesystem::remove(wrapperPath);
  // With the wrapper removed, the self-rescue reports exit code 1 with the start error. The
  // restart carries the same error and an empty message.
  out = runPlatformSelfRescue("key", {}, "linux");
  EXPECT_EQ(out.output, "");
  EXPECT_EQ(out.exitCode, 1);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->message, "Synology agent wrapper unavailable at " + wrapperPath);
  r = restartAgentService();
  EXPECT_FALSE(r.restarted);
  EXPECT_EQ(r.message, "");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message, "Synology agent wrapper unavailable at " + wrapperPath);
}

}  // namespace
}  // namespace tb::agent
