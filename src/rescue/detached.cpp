/*
 * Waits for a detached macOS rescue to report its own verdict instead of trusting the launcher's
 * exit code. The public entry point fills in fixed status and log paths, a ten-minute deadline and
 * one-second polling. The path-taking variant then polls the status file until it reads an ABORT
 * line, reads an OK line for the target version, or runs out of time. Each outcome becomes a
 * receipt from detachedRescueReceiptOutput, which adds the log tail read by readFileTail and the
 * last status seen. Output that was not dispatched passes through unchanged.
 */
#include "rescue/detached.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/fs.h"
#include "base/text.h"

namespace tb::rescue {
namespace {

// The detached process writes its single status line here; the WithPaths variant lets callers
// point somewhere else.
constexpr const char* kStatusPath = "/var/tmp/tb-agent-rescue-status";
constexpr const char* kLogPath = "/tmp/tb-agent-rescue.log";
// Receipt size limit in bytes; when it is exceeded, the oldest bytes are dropped first.
constexpr size_t kReceiptCap = 20000;
// How many bytes from the end of the log go into a receipt.
constexpr int64_t kLogTail = 8192;

}  // namespace

DetachedResult awaitDetachedRescueResult(std::string output, int exitCode, std::string_view osFamily,
                                         std::string_view targetVersion) {
  return awaitDetachedRescueResultWithPaths(std::move(output), exitCode, osFamily, targetVersion,
                                            std::chrono::seconds(600), kStatusPath, kLogPath, std::chrono::seconds(1));
}

DetachedResult awaitDetachedRescueResultWithPaths(std::string output, int exitCode, std::string_view osFamily,
                                                  std::string_view targetVersion,
                                                  std::chrono::nanoseconds deadline, const std::string& statusPath,
                                                  const std::string& logPath, std::chrono::nanoseconds interval) {
  // The family is trimmed and lower-cased, so " Darwin \n" counts as darwin. A detached hand-off
  // needs all three together: a zero exit, a mac or darwin family, and the exact lower-case
  // marker. Any other input is returned unchanged with no error.
  const std::string family = toLowerUnicode(trimSpace(osFamily));
  if (exitCode != 0 || (family != "mac" && family != "darwin") ||
      output.find("rescue dispatched via") == std::string::npos)
    return {std::move(output), exitCode, std::nullopt};

  // The deadline runs on the steady clock, so changes to the wall clock cannot stretch or shorten
  // it.
  const auto until = std::chrono::steady_clock::now() + deadline;
  // This is a prefix test. With target 1.3.31, "OK 1.3.31-build7" succeeds but "OK 1.2.0" does
  // not.
  const std::string okPrefix = "OK " + std::string(targetVersion);
  std::string last;
  for (;;) {
    // A missing or unreadable file leaves the previous status in place. A file that said "working"
    // and then vanished still reports "working" at timeout.
    if (auto data = fs::readFile(statusPath)) last = std::string(trimSpace(*data));
    if (!last.empty()) {
      // A bare "ABORT" with no following space is not an abort. It stays as the last status, and
      // the loop waits out the deadline.
      if (last.size() >= 6 && startsWith(last, "ABORT "))
        return {detachedRescueReceiptOutput(output, last, logPath), 1, Error("detached rescue failed: " + last)};
      if (startsWith(last, okPrefix)) return {detachedRescueReceiptOutput(output, last, logPath), 0, std::nullopt};
    }
    // The deadline is checked after the read, so even a zero deadline reads the file once before
    // giving up.
    if (std::chrono::steady_clock::now() >= until) {
      return {detachedRescueReceiptOutput(output, last, logPath), 1,
              Error(fmt::format("detached rescue did not report OK {} within {} (last status: {})", targetVersion,
                                formatDuration(deadline), last))};
    }
    // A zero or negative interval polls back to back without sleeping.
    if (interval.count() > 0) std::this_thread::sleep_for(interval);
  }
}

std::string detachedRescueReceiptOutput(std::string_view output, std::string_view lastStatus,
                                        const std::string& logPath) {
  // The output is trimmed first, so a trailing newline from the script is gone before the log and
  // status sections are joined.
  std::string out(trimSpace(output));
  std::string tail = readFileTail(logPath, kLogTail);
  if (!tail.empty()) out += "\n--- detached rescue log tail ---\n" + tail;
  if (!lastStatus.empty()) out += "\nFINAL STATUS: " + std::string(lastStatus);
  // Keeps the last kReceiptCap bytes. A 30000-byte receipt loses its first 10000, so the final
  // status line survives the cut.
  if (out.size() > kReceiptCap) out.erase(0, out.size() - kReceiptCap);
  return out;
}

std::string readFileTail(const std::string& path, int64_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st;
  // When the file is larger than n, reading starts n bytes before its end. If stat fails or the
  // file is smaller, reading starts at the beginning.
  if (::fstat(fd, &st) == 0 && st.st_size > n) ::lseek(fd, st.st_size - n, SEEK_SET);
  std::string buf;
  // A negative n gives an empty buffer, so nothing is read.
  buf.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r < 0) {
      // An interrupted read is retried. Any other read error discards what was read and returns an
      // empty string.
      if (errno == EINTR) continue;
      ::close(fd);
      return "";
    }
    // End of file before the buffer fills, which happens for files shorter than n.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  buf.resize(got);
  return std::string(trimSpace(buf));
}

}  // namespace tb::rescue
