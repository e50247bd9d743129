// Running external programs without a shell.
//
// Children are started with posix_spawn (vfork semantics: cheap even from a large
// process), get SIGPIPE and the signal mask back at their defaults, and inherit no
// descriptor beyond 0-2, so a child can never keep the service's listening socket
// open after the service dies.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

#include "base/result.h"

namespace tb::proc {

enum class Capture {
  None,    // standard output and error go to the null device
  Stdout,  // standard output captured, standard error to the null device
  Merged,  // standard output and error captured together, in write order
};

struct Options {
  std::vector<std::string> argv;          // argv[0] is the program
  bool searchPath = true;                 // look argv[0] up in PATH when it has no "/"
  Capture capture = Capture::Stdout;
  std::optional<std::string> stdinData;   // written whole, then closed; else null device
  bool newProcessGroup = false;           // child leads a new process group
  // Kill after this long: SIGKILL to the group when newProcessGroup, else the pid.
  std::optional<std::chrono::milliseconds> timeout;
  // After the child exits (or the timeout fires), wait at most this long for
  // processes still holding the output pipe; then close it and, if the child
  // still runs, kill it. Without it, output is read until end of file.
  std::optional<std::chrono::milliseconds> waitDelay;
};

struct Outcome {
  std::string output;          // captured bytes
  bool exited = false;         // ended through exit()
  int exitStatus = 0;          // valid when exited
  int termSignal = 0;          // valid when !exited && !waitDelayExpired
  bool timedOut = false;       // the timeout fired
  bool waitDelayExpired = false;  // output was still held open when the grace ran out
  pid_t pid = -1;
};

// Starts the program and waits for it. Fails only when it cannot be started; the
// error then reads like the system's own ("exec: \"systemctl\": executable file
// not found in $PATH" for a program missing from PATH, "fork/exec /x: permission
// denied" for an explicit path).
Result<Outcome> run(const Options& opts);

// Go's rendering of a finished process's status: "exit status 3",
// "signal: killed".
std::string describeStatus(const Outcome& o);

// Starts argv[0] (an explicit path, no PATH search) with stdin from the null
// device and stdout+stderr to outFd, in the caller's process group, and returns
// its pid without waiting. reap=true waits for it on a thread of its own so it
// never lingers as a zombie (no process-wide SIGCHLD handler is installed).
Result<pid_t> spawnDetached(const std::vector<std::string>& argv, int outFd, bool reap);

}  // namespace tb::proc
