/*
 * Exercises the process runner end to end with real shell commands: capture modes, exit and signal
 * reporting, start-failure messages, input feeding, timeouts, the wait delay, descriptor and
 * signal state of children, process groups and detached spawning. Several checks read /proc, so
 * the tests need Linux. procState and goneOrZombie poll a pid's state to tell when a process has
 * been killed or reaped.
 */
#include "base/process.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

// Options are built with designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "base/text.h"

namespace tb::proc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Outcome mustRun(Options o) {
  auto r = run(o);
  // On a start failure the message is printed and an empty Outcome returned, so the test goes on
  // with default values.
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : Outcome{};
}

// "R", "S", "Z", ... or "" once the process is gone.
std::string procState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return "";
  // The state letter follows ") " after the command name; rfind copes with a name that itself
  // contains ')'.
  auto close = line.rfind(')');
  // A line too short to hold a state letter also reads as "".
  return close == std::string::npos || close + 2 >= line.size() ? "" : line.substr(close + 2, 1);
}

bool goneOrZombie(pid_t pid) {
  // Up to 100 tries 10 ms apart, about one second; a killed process not yet reaped by its parent
  // shows as "Z".
  for (int i = 0; i < 100; ++i) {
    auto st = procState(pid);
    if (st.empty() || st == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProcessTest, CaptureModes) {
  const std::vector<std::string> script = {"sh", "-c", "echo out; echo err >&2; echo out2"};
  // The default capture is Stdout, so "err" is dropped.
  Options o{.argv = script};
  EXPECT_EQ(mustRun(o).output, "out\nout2\n");
  o.capture = Capture::Merged;
  EXPECT_EQ(mustRun(o).output, "out\nerr\nout2\n");
  o.capture = Capture::None;
  auto none = mustRun(o);
  EXPECT_EQ(none.output, "");
  EXPECT_TRUE(none.exited);
}

TEST(ProcessTest, ExitStatusAndSignals) {
  auto three = mustRun({.argv = {"sh", "-c", "exit 3"}});
  EXPECT_TRUE(three.exited);
  EXPECT_EQ(three.exitStatus, 3);
  EXPECT_EQ(describeStatus(three), "exit status 3");
  EXPECT_GT(three.pid, 0);

  // The shell signals itself, so it ends by SIGTERM rather than by exit.
  auto term = mustRun({.argv = {"sh", "-c", "kill -TERM $$"}});
  EXPECT_FALSE(term.exited);
  EXPECT_EQ(term.termSignal, SIGTERM);
  EXPECT_EQ(describeStatus(term), "signal: terminated");

  auto killed = mustRun({.argv = {"sh", "-c", "kill -KILL $$"}});
  EXPECT_EQ(describeStatus(killed), "signal: killed");
}

TEST(ProcessTest, StartFailuresReadLikeTheSystem) {
  auto missing = run({.argv = {"tb-no-such-program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "exec: \"tb-no-such-program\": executable file not found in $PATH");

  auto noFile = run({.argv = {"/nonexistent/tb-prog"}});
  ASSERT_FALSE(noFile);
  EXPECT_EQ(noFile.error().message, "fork/exec /nonexistent/tb-prog: no such file or directory");

  // A name with "/" is never searched; without search a bare name is relative.
  auto noSearch = run({.argv = {"true"}, .searchPath = false});
  // The bare name is looked up relative to the working directory and not found.
  EXPECT_FALSE(noSearch);
  EXPECT_FALSE(run({.argv = {}}));
}

TEST(ProcessTest, StdinDataIsWrittenAndClosed) {
  auto cat = mustRun({.argv = {"cat"}, .stdinData = std::string("line1\nline2")});
  EXPECT_EQ(cat.output, "line1\nline2");
  auto empty = mustRun({.argv = {"cat"}});  // the null device: immediate end of file
  EXPECT_EQ(empty.output, "");
  // One MiB, far more than a pipe's buffer, so the whole write completes only because wc keeps
  // reading.
  std::string big(1 << 20, 'x');
  auto wc = mustRun({.argv = {"wc", "-c"}, .stdinData = big});
  EXPECT_EQ(std::string(trimSpace(wc.output)), "1048576");
}

TEST(ProcessTest, ChildIgnoringStdinDoesNotRaiseSigpipeHere) {
  // Writing to a pipe nobody reads raises SIGPIPE on the writer; the runner must
  // absorb it whatever this process's disposition is.
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // SIG_DFL makes any SIGPIPE reaching this process kill the test.
  sigaction(SIGPIPE, &dfl, &old);
  // Four MiB to a child that never reads, so the feeder's write fails with EPIPE.
  auto r = mustRun({.argv = {"true"}, .stdinData = std::string(4 << 20, 'x')});
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(ProcessTest, TimeoutKillsTheWholeGroup) {
  auto start = Clock::now();
  // The shell prints its background sleep's pid, and only the group kill can reach that sleep.
  auto r = mustRun({.argv = {"sh", "-c", "sleep 30 & echo $!; sleep 30"},
                    .newProcessGroup = true,
                    .timeout = 200ms});
  auto took = Clock::now() - start;
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.exited);
  // The timeout's SIGKILL shows up as the termination signal.
  EXPECT_EQ(r.termSignal, SIGKILL);
  EXPECT_LT(took, 2s);
  auto grandchild = parseInt64(trimSpace(r.output));
  ASSERT_TRUE(grandchild) << r.output;
  // The background sleep must be gone or a zombie shortly after the group kill.
  EXPECT_TRUE(goneOrZombie(static_cast<pid_t>(*grandchild)));
}

TEST(ProcessTest, TimeoutWithoutGroupKillsTheChild) {
  auto r = mustRun({.argv = {"sleep", "30"}, .capture = Capture::None, .timeout = 100ms});
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(describeStatus(r), "signal: killed");
}

TEST(ProcessTest, WaitDelayStopsWaitingForHeldOutput) {
  for (int code : {0, 2}) {
    auto start = Clock::now();
    // The shell exits at once while its background sleep keeps the output pipe open until the 200
    // ms grace runs out.
    auto r = mustRun({.argv = {"sh", "-c", "echo hi; sleep 30 & exit " + std::to_string(code)},
                      .newProcessGroup = true,
                      .waitDelay = 200ms});
    auto took = Clock::now() - start;
    ::kill(-r.pid, SIGKILL);  // the background sleep we started
    EXPECT_LT(took, 2s);
    // The run must last about the grace period; 150 ms leaves slack for timer coarseness.
    EXPECT_GE(took, 150ms);
    EXPECT_TRUE(r.waitDelayExpired) << code;
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitStatus, code);
    EXPECT_EQ(r.output, "hi\n");
    EXPECT_FALSE(r.timedOut);
  }
  // Output closed in time: the delay does not expire.
  auto quick = mustRun({.argv = {"sh", "-c", "echo ok"}, .waitDelay = 1s});
  // The pipe reached end of file before the grace ended, so the flag stays false.
  EXPECT_FALSE(quick.waitDelayExpired);
  EXPECT_EQ(quick.output, "ok\n");
}

TEST(ProcessTest, NoDescriptorBeyondStandardIsInherited) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  auto r = mustRun({.argv = {"ls", "/proc/self/fd"}});
  ::close(leaked);
  auto fds = splitFields(r.output);
  // ls itself holds one descriptor for the directory it lists.
  EXPECT_EQ(fds.size(), 4u) << r.output;
  // If the leaked descriptor was 3, ls's own directory descriptor can reuse that number, so it may
  // appear once.
  EXPECT_EQ(std::count(fds.begin(), fds.end(), std::to_string(leaked)), leaked == 3 ? 1 : 0) << r.output;
}

TEST(ProcessTest, ChildGetsDefaultSignalsAndEmptyMask) {
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  // The parent ignores SIGPIPE and blocks SIGUSR1, so the child must show both reset anyway.
  sigaction(SIGPIPE, &ign, &old);
  sigset_t usr, oldMask;
  sigemptyset(&usr);
  sigaddset(&usr, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr, &oldMask);
  auto r = mustRun({.argv = {"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}});
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &old, nullptr);
  auto lines = split(trimSpace(r.output), '\n');
  ASSERT_EQ(lines.size(), 2u) << r.output;
  EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
  // Signals 1-31 back at their defaults (the C library keeps its two internal
  // real-time signals, 32 and 33, ignored in spawned children).
  ASSERT_TRUE(startsWith(lines[1], "SigIgn:\t"));
  // Skips "SigIgn:" and the tab, eight characters, and reads the hex mask.
  uint64_t ignored = std::stoull(lines[1].substr(8), nullptr, 16);
  // Bit n-1 stands for signal n, so the low 31 bits cover signals 1 to 31.
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << lines[1];
}

TEST(ProcessTest, NewProcessGroup) {
  // With a new group the shell's group id equals its own pid, which run reports.
  auto r = mustRun({.argv = {"sh", "-c", "ps -o pgid= -p $$"}, .newProcessGroup = true});
  EXPECT_EQ(std::string(trimSpace(r.output)), std::to_string(r.pid));
  auto same = mustRun({.argv = {"sh", "-c", "ps -o pgid= -p $$"}});
  // Without a new group the child stays in the test's process group.
  EXPECT_EQ(std::string(trimSpace(same.output)), std::to_string(::getpgrp()));
}

TEST(ProcessTest, SpawnDetachedReapsItsChild) {
  char tmpl[] = "/tmp/tb-proc-test-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  auto pid = spawnDetached({"/bin/sh", "-c", "echo detached; echo err >&2"}, fd, true);
  ASSERT_TRUE(pid) << pid.error().message;
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // With reaping on, the process disappears entirely instead of lingering as a zombie.
    gone = procState(*pid).empty();
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "state " << procState(*pid);
  ::close(fd);
  std::ifstream f(tmpl);
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "detached\nerr\n");
  ::unlink(tmpl);

  // Without the reaper the caller owns the exit status.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto own = spawnDetached({"/bin/sh", "-c", "exit 4"}, devnull, false);
  ::close(devnull);
  ASSERT_TRUE(own);
  int st = 0;
  // With reap false, the exit status is still available to the caller's own waitpid.
  ASSERT_EQ(::waitpid(*own, &st, 0), *own);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 4);

  // A bare name is not searched in PATH, so the spawn fails.
  EXPECT_FALSE(spawnDetached({"tb-no-such-program"}, 1, true));  // no PATH search
}

}  // namespace
}  // namespace tb::proc
