// Helpers shared by this folder's tests: a temporary directory, environment
// variables restored on scope exit, files, and child processes ended by PID.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/fs.h"
#include "base/process.h"

namespace tb::agent::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/agent-control-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets or unsets variables; the previous values come back on destruction.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  void set(const std::string& k, const std::string& v) {
    remember(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  void unset(const std::string& k) {
    remember(k);
    ::unsetenv(k.c_str());
  }

 private:
  void remember(const std::string& k) {
    if (saved_.count(k)) return;
    const char* old = ::getenv(k.c_str());
    saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

inline void writeFile(const std::string& p, const std::string& data, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  ::chmod(p.c_str(), mode);
}

inline std::string readFile(const std::string& p) {
  auto r = fs::readFile(p);
  return r ? *r : std::string("<unreadable>");
}

// A copy of sleep under the given name (so /proc/<pid>/exe shows that name).
inline void copySleep(const std::string& dest) {
  std::filesystem::create_directories(std::filesystem::path(dest).parent_path());
  std::filesystem::copy_file("/bin/sleep", dest, std::filesystem::copy_options::overwrite_existing);
  ::chmod(dest.c_str(), 0755);
}

// Children started by a test; each is killed by its PID and reaped at the end.
class Children {
 public:
  ~Children() {
    for (pid_t p : pids_) {
      ::kill(p, SIGKILL);
      int st;
      ::waitpid(p, &st, 0);
    }
  }
  pid_t start(const std::vector<std::string>& argv) {
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto pid = proc::spawnDetached(argv, devnull, /*reap=*/false);
    ::close(devnull);
    if (!pid) {
      ADD_FAILURE() << pid.error().message;
      return -1;
    }
    pids_.push_back(*pid);
    return *pid;
  }

 private:
  std::vector<pid_t> pids_;
};

// Waits until exec has replaced the child's image (the exe link names `name`).
inline bool waitForExe(pid_t pid, const std::string& name) {
  for (int i = 0; i < 200; ++i) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && target.filename().string().rfind(name, 0) == 0) return true;
    ::usleep(10'000);
  }
  return false;
}

// PIDs whose parent is this process (zombies included), from /proc.
inline std::vector<pid_t> childrenOfSelf() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = fs::readFile(e.path().string() + "/stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

}  // namespace tb::agent::testing
