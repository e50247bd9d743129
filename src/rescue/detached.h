// Waiting for a detached rescue's own report. A rescue script for macOS may hand
// its work to a detached process and end, saying "rescue dispatched via"; the
// detached process then writes one status line ("OK <version>" or
// "ABORT <text>") to a status file and its progress to a log.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tb::rescue {

struct DetachedResult {
  std::string output;
  int exitCode = 0;
  std::optional<Error> error;
};

// Waits (up to 10 minutes, polling every second) on the standard status file
// and log when the rescue was dispatched; otherwise passes output and exit code
// through with no error.
DetachedResult awaitDetachedRescueResult(std::string output, int exitCode, std::string_view osFamily,
                                         std::string_view targetVersion);

DetachedResult awaitDetachedRescueResultWithPaths(std::string output, int exitCode, std::string_view osFamily,
                                                  std::string_view targetVersion,
                                                  std::chrono::nanoseconds deadline, const std::string& statusPath,
                                                  const std::string& logPath, std::chrono::nanoseconds interval);

// The rescue's trimmed output, then the log tail and the final status when
// present, joined with newlines and cut to the last 20000 bytes.
std::string detachedRescueReceiptOutput(std::string_view output, std::string_view lastStatus,
                                        const std::string& logPath);

// The last n bytes of the file, trimmed of white space; "" on any failure.
std::string readFileTail(const std::string& path, int64_t n);

}  // namespace tb::rescue
