// Command-line options for tb-peer's subcommands: "--name value", "--name=value"
// and "--flag", checked against the subcommand's table so a typo is an error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"

namespace tbpeer {

struct Opt {
  std::string name;  // without the leading "--"
  std::string meta;  // value placeholder; empty for a flag
  std::string help;
};

class Args {
 public:
  std::optional<std::string> get(const std::string& name) const;
  std::string getOr(const std::string& name, std::string def) const;
  bool flag(const std::string& name) const { return flags_.count(name) != 0; }
  // The value, or an error naming the missing option.
  tb::Result<std::string> need(const std::string& name) const;
  // Integer options: an absent option gives def; a malformed one an error.
  tb::Result<int64_t> intOr(const std::string& name, int64_t def) const;
  tb::Result<int64_t> needInt(const std::string& name) const;

  std::map<std::string, std::string> values_;
  std::set<std::string> flags_;
};

struct Command {
  std::string name;
  std::string summary;
  std::string description;  // shown by --help, after the usage line
  std::vector<Opt> opts;
  std::function<int(const Args&)> run;
};

// Parses argv (after the subcommand name) against cmd.opts.
tb::Result<Args> parseArgs(const Command& cmd, int argc, char** argv);
std::string commandHelp(const Command& cmd);

// Exit codes shared by every subcommand.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;  // refused by the peer, verification failed, I/O error
inline constexpr int kExitUsage = 2;   // bad options

// Prints "tb-peer <cmd>: <msg>" on standard error and gives code.
int fail(const std::string& cmd, const std::string& msg, int code = kExitFailed);

}  // namespace tbpeer
