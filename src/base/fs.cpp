/*
 * File helpers over POSIX calls: whole-file reads, replacement through a synced temporary file and
 * a rename, recursive directory creation and an existence check. Errors come back as Status or
 * Result values built by failErrno from the errno of the failing call. Fd closes its descriptor
 * when it leaves scope; writeFileAtomic clears it so that it can do the close itself and check the
 * result.
 */
#include "base/fs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path.h"

namespace tb::fs {
namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// write may store fewer bytes than asked, so the loop resumes with the rest; an interrupted call
// is retried.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("write " + path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return failErrno("open " + path, errno);
  std::string out;
  struct stat st;
  // The size is only used to reserve space; reading still runs to end of file, so a file that
  // grows, or that is not regular, is read whole.
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("read " + path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  // errno is read at the call site before unlink runs, so the reported error comes from the step
  // that failed.
  auto failTmp = [&](const char* op, int err) {
    ::unlink(tmp.c_str());
    return failErrno(std::string(op) + " " + tmp, err);
  };
  {
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    // Nothing was created when the open fails, so there is no temporary to remove.
    if (f.fd < 0) return failErrno("open " + tmp, errno);
    // The umask may have stripped bits, and a stale temporary keeps its old
    // mode: set exactly the requested one.
    if (::fchmod(f.fd, mode) != 0) return failTmp("chmod", errno);
    if (auto st = writeAll(f.fd, data, tmp); !st) {
      ::unlink(tmp.c_str());
      return st;
    }
    if (::fsync(f.fd) != 0) return failTmp("sync", errno);
    int fd = f.fd;
    // Clearing f.fd stops the destructor from closing a second time; close is checked because it
    // can report a write error that earlier calls did not.
    f.fd = -1;
    if (::close(fd) != 0) return failTmp("close", errno);
  }
  // The temporary sits in the same directory as path, so rename replaces path in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failErrno("rename " + tmp + " " + path, err);
  }
  // Make the rename itself durable.
  Fd d(::open(path::dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure to open or sync the directory is not reported.
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

// Creates missing parents first, recursing until the parent is "." or "/" or no longer changes. An
// existing directory succeeds, and an existing non-directory gives ENOTDIR.
Status makeDirs(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return failErrno("mkdir " + dir, ENOTDIR);
  }
  std::string parent = path::dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = makeDirs(parent, mode); !s) return s;
  }
  // EEXIST is accepted in case the directory appeared between the stat and the mkdir.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return failErrno("mkdir " + dir, errno);
  return {};
}

// Any stat failure, including a permission error, counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tb::fs
