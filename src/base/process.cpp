/*
 * Starts programs with posix_spawn, wiring standard input and output to pipes or /dev/null, then
 * runs one poll loop that reads captured output, reaps the child and enforces the kill timeout and
 * the output grace period. Input data is written by a separate thread, so feeding the child and
 * draining its output go on at the same time. Exit is watched through a pidfd when the kernel
 * offers one, otherwise by short poll waits and WNOHANG reaping. spawnDetached reuses the same
 * spawn set-up and returns without waiting.
 */
#include "base/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/text.h"

// Passed to posix_spawn so the child receives this process's environment.
extern char** environ;

namespace tb::proc {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it on reset or destruction; -1 means empty, and copying is
// disabled so it is never closed twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool isExecutableFile(const std::string& p) {
  struct stat st;
  // Accepts a regular file with any execute bit set; it does not check whether this process may
  // run it.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

Result<std::string> lookPath(const std::string& name) {
  const char* pathEnv = ::getenv("PATH");
  std::string_view dirs = pathEnv ? pathEnv : "";
  for (const auto& d : split(dirs, ':')) {
    // An empty PATH element stands for the current directory.
    std::string cand = (d.empty() ? std::string(".") : d) + "/" + name;
    if (isExecutableFile(cand)) return cand;
  }
  // The name goes through quoteGo, giving the quoted form the tests expect.
  return fail("exec: " + quoteGo(name) + ": executable file not found in $PATH");
}

// Common spawn set-up: default signal dispositions and an empty mask, optional
// new process group, and no inherited descriptor beyond 0-2.
struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup(bool newGroup) {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    // SIGKILL and SIGSTOP are left out because their dispositions cannot be changed.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (newGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
      // Group 0 makes the child's pid its group id, so kill(-pid) reaches it and its descendants.
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  // Closes every descriptor from 3 up in the child, including ones opened without O_CLOEXEC.
  void closeRest() { posix_spawn_file_actions_addclosefrom_np(&fa, 3); }
};

Result<pid_t> spawn(const std::string& prog, const std::vector<std::string>& argv, SpawnSetup& s) {
  std::vector<char*> args;
  // posix_spawn takes non-const char pointers; the strings in argv outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &s.fa, &s.attr, args.data(), environ);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return failErrno("fork/exec " + prog, rc);
  return pid;
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // A descriptor of -1, on failure or without the syscall, makes run fall back to timed polling.
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

Result<Outcome> run(const Options& o) {
  if (o.argv.empty()) return fail("exec: no command");
  std::string prog = o.argv[0];
  // Only bare names are searched; with searchPath false a bare name goes to posix_spawn as is and
  // resolves against the working directory.
  if (o.searchPath && prog.find('/') == std::string::npos) {
    auto p = lookPath(prog);
    if (!p) return fail(p.error());
    prog = *p;
  }

  int outPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of the child except for the copies dup2 places on 0-2.
  if (o.capture != Capture::None && ::pipe2(outPipe, O_CLOEXEC) != 0) return failErrno("pipe", errno);
  // Wrapped even when no pipe was made, since -1 stays empty; the early returns below then close
  // whatever was opened.
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (o.stdinData && ::pipe2(inPipe, O_CLOEXEC) != 0) return failErrno("pipe", errno);
  Fd inRead(inPipe[0]), inWrite(inPipe[1]);

  SpawnSetup s(o.newProcessGroup);
  if (o.stdinData) posix_spawn_file_actions_adddup2(&s.fa, inRead.fd, 0);
  else posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  if (o.capture == Capture::None) {
    posix_spawn_file_actions_addopen(&s.fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&s.fa, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&s.fa, outWrite.fd, 1);
    // Both descriptors share one pipe, so output and error interleave in the order they were
    // written.
    if (o.capture == Capture::Merged) posix_spawn_file_actions_adddup2(&s.fa, outWrite.fd, 2);
    else posix_spawn_file_actions_addopen(&s.fa, 2, "/dev/null", O_WRONLY, 0);
  }
  s.closeRest();

  auto pid = spawn(prog, o.argv, s);
  if (!pid) return fail(pid.error());
  // Dropping the parent's write end lets read see end of file once the child and every descendant
  // holding the pipe close it.
  outWrite.reset();
  // With the read end closed here, the child's exit makes the feeder's write fail with EPIPE
  // instead of blocking.
  inRead.reset();

  Outcome out;
  out.pid = *pid;
  std::thread feeder;
  if (o.stdinData) {
    int fd = inWrite.fd;
    // Ownership passes to the thread, which closes the descriptor itself.
    inWrite.fd = -1;
    // The input is copied into the lambda, so the thread does not read through the caller's
    // options.
    feeder = std::thread([fd, data = *o.stdinData]() {
      // A child that exits without reading its input must not take this
      // process down with SIGPIPE: block it on this thread (the signal is
      // directed at the writing thread) and discard it if it was raised.
      sigset_t pipeSet;
      sigemptyset(&pipeSet);
      sigaddset(&pipeSet, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
      std::string_view rest = data;
      bool broken = false;
      while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          broken = errno == EPIPE;
          break;  // the child stopped reading: ignored
        }
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::close(fd);
      if (broken) {
        const timespec zero{0, 0};
        // Zero timeout: drains every SIGPIPE still pending for this thread, then stops.
        while (::sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
        }
      }
    });
  }

  Fd pidfd(openPidfd(*pid));
  const auto start = Clock::now();
  // killAt is when the timeout fires; graceAt is set once, at whichever comes first of exit or
  // timeout.
  std::optional<Clock::time_point> killAt, graceAt;
  if (o.timeout) killAt = start + *o.timeout;
  bool exited = false;
  int status = 0;
  // False from the start under Capture::None, where no output pipe exists.
  bool pipeOpen = outRead.fd >= 0;
  char buf[65536];

  auto reapNoHang = [&]() {
    if (exited) return;
    int st = 0;
    // After the reap, exited stops any second waitpid on a pid the system may hand out again.
    pid_t r = ::waitpid(*pid, &st, WNOHANG);
    if (r == *pid) {
      exited = true;
      status = st;
      if (o.waitDelay && !graceAt) graceAt = Clock::now() + *o.waitDelay;
    }
  };
  auto killChild = [&]() {
    // The group is killed even after the leader exits, since descendants may still run; a bare pid
    // only while unreaped.
    if (o.newProcessGroup) ::kill(-*pid, SIGKILL);
    else if (!exited) ::kill(*pid, SIGKILL);
  };

  for (;;) {
    reapNoHang();
    auto now = Clock::now();
    if (killAt && !out.timedOut && now >= *killAt) {
      out.timedOut = true;
      killChild();
      if (o.waitDelay && !graceAt) graceAt = now + *o.waitDelay;
    }
    if (graceAt && now >= *graceAt) {
      // Set only when output was still open as the grace ran out.
      if (pipeOpen) out.waitDelayExpired = true;
      outRead.reset();
      pipeOpen = false;
      if (!exited) ::kill(*pid, SIGKILL);
    }
    if (!pipeOpen) {
      if (!exited) {
        // With no deadline pending only the exit remains, so block in waitpid; with one, keep
        // looping so the deadline still acts.
        if (!graceAt && !killAt) {
          int st = 0;
          while (::waitpid(*pid, &st, 0) < 0 && errno == EINTR) {}
          exited = true;
          status = st;
          break;
        }
      } else {
        // Both end of file and the exit have been seen.
        break;
      }
    }
    // Wait for output, the child's exit, or the next deadline.
    int waitMs = 100;
    auto until = [&](Clock::time_point t) {
      // Adding 1 ms makes the wake land at or after the deadline: 37.4 ms left gives 38, then
      // clamped to between 0 and the current cap.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
      waitMs = static_cast<int>(std::clamp<int64_t>(ms, 0, waitMs));
    };
    // Without a pidfd the exit is noticed only by reapNoHang, so poll every 20 ms.
    if (pidfd.fd < 0 && !exited) waitMs = 20;
    if (killAt && !out.timedOut) until(*killAt);
    if (graceAt) until(*graceAt);
    pollfd fds[2];
    int nfds = 0;
    // The output pipe, when open, is always fds[0], which the read check below relies on.
    if (pipeOpen) fds[nfds++] = {outRead.fd, POLLIN, 0};
    if (pidfd.fd >= 0 && !exited) fds[nfds++] = {pidfd.fd, POLLIN, 0};
    int pr = ::poll(fds, static_cast<nfds_t>(nfds), waitMs);
    // A poll failure other than EINTR ends the loop; the child is then waited for below.
    if (pr < 0 && errno != EINTR) break;
    // POLLHUP and POLLERR also lead to a read, so end of file is seen and the pipe closed.
    if (pipeOpen && pr > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(outRead.fd, buf, sizeof buf);
      if (n > 0) {
        out.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        outRead.reset();
        pipeOpen = false;
      }
    }
  }
  // The only loop exit that leaves the child unreaped is the poll failure.
  if (!exited) {
    int st = 0;
    while (::waitpid(*pid, &st, 0) < 0 && errno == EINTR) {}
    status = st;
  }
  // Sent after the leader is reaped to reach descendants that outlived it.
  if (out.timedOut && o.newProcessGroup) ::kill(-*pid, SIGKILL);
  // Joined after the wait, when the child has read its input or gone away, so the feeder's write
  // can end.
  if (feeder.joinable()) feeder.join();
  if (WIFEXITED(status)) {
    out.exited = true;
    out.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // termSignal stays 0 for a status that is neither an exit nor a signal.
    out.termSignal = WTERMSIG(status);
  }
  return out;
}

std::string describeStatus(const Outcome& o) {
  if (o.exited) return "exit status " + std::to_string(o.exitStatus);
  if (o.termSignal) {
    // strsignal's text with its first letter lowercased: "Killed" becomes "killed".
    std::string name = ::strsignal(o.termSignal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exit status unknown";
}

// argv[0] is spawned as given; outFd is duplicated onto 1 and 2 in the child and stays open in the
// caller.
Result<pid_t> spawnDetached(const std::vector<std::string>& argv, int outFd, bool reap) {
  if (argv.empty()) return fail("exec: no command");
  SpawnSetup s(false);
  posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&s.fa, outFd, 2);
  s.closeRest();
  auto pid = spawn(argv[0], argv, s);
  // Returns the spawn error unchanged.
  if (!pid) return pid;
  if (reap) {
    pid_t p = *pid;
    // The detached thread does the only wait, so the caller must not also wait for this pid.
    std::thread([p]() {
      int st = 0;
      while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {}
    }).detach();
  }
  return pid;
}

}  // namespace tb::proc
