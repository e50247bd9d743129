// File helpers: whole-file reads and crash-safe whole-file replacement.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/result.h"

namespace tb::fs {

// Reads a whole file. Errors carry sysErrno (ENOENT for a missing file) and
// read "open <path>: no such file or directory" / "read <path>: is a directory".
Result<std::string> readFile(const std::string& path);

// Replaces path whole: writes path + ".tmp" (created with mode, or truncated),
// fsyncs it, renames it over path, then fsyncs the directory. A crash leaves the
// old or the new content, never a mix. On a failed rename the temporary file is
// removed. Does not create the directory.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// mkdir -p with the given mode for the directories it creates.
Status makeDirs(const std::string& dir, mode_t mode);

bool exists(const std::string& path);

}  // namespace tb::fs
