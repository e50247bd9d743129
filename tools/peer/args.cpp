/*
 * Parses a subcommand's arguments against its option table into an Args value and reads them back
 * with types. parseArgs puts options that have a placeholder into values_ and options without one
 * into flags_. Getters such as need and intOr turn an absent or malformed value into an error,
 * which callers report through fail. commandHelp builds the --help text from the same table.
 */
#include "peer/args.h"

#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace tbpeer {

std::optional<std::string> Args::get(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string Args::getOr(const std::string& name, std::string def) const {
  auto v = get(name);
  return v ? *v : std::move(def);
}

tb::Result<std::string> Args::need(const std::string& name) const {
  auto v = get(name);
  // An option given an empty value, e.g. --out=, also counts as missing here.
  if (!v || v->empty()) return tb::failf("missing --{}", name);
  return *v;
}

tb::Result<int64_t> Args::intOr(const std::string& name, int64_t def) const {
  auto v = get(name);
  // Only an absent option takes def. One that is present but not an integer is an error.
  if (!v) return def;
  auto n = tb::parseInt64(*v);
  if (!n) return tb::failf("--{}: not an integer: {}", name, *v);
  return *n;
}

tb::Result<int64_t> Args::needInt(const std::string& name) const {
  // Presence is checked first, so a missing option reads "missing --name" rather than giving 0.
  if (!get(name)) return tb::failf("missing --{}", name);
  return intOr(name, 0);
}

tb::Result<Args> parseArgs(const Command& cmd, int argc, char** argv) {
  Args a;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    // A bare "--" and any positional argument are refused.
    if (!tb::startsWith(arg, "--") || arg.size() == 2) return tb::failf("unexpected argument {}", arg);
    std::string name = arg.substr(2);
    std::optional<std::string> inlineValue;
    // Splits at the first '=', so --id=a=b gives the name "id" and the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name.resize(eq);
    }
    const Opt* opt = nullptr;
    for (const auto& o : cmd.opts)
      if (o.name == name) opt = &o;
    if (!opt) return tb::failf("unknown option --{} (see tb-peer {} --help)", name, cmd.name);
    if (opt->meta.empty()) {
      if (inlineValue) return tb::failf("--{} takes no value", name);
      a.flags_.insert(name);
      continue;
    }
    if (inlineValue) {
      // A repeated option keeps its last value.
      a.values_[name] = *inlineValue;
    } else {
      if (i + 1 >= argc) return tb::failf("--{} needs a value ({})", name, opt->meta);
      a.values_[name] = argv[++i];
    }
  }
  // The api_key may come from the environment, so it need not appear on a
  // command line (where any local user can read it).
  if (const char* env = std::getenv("TB_PEER_API_KEY"); env && *env && !a.values_.count("api-key"))
    for (const auto& o : cmd.opts)
      if (o.name == "api-key") a.values_["api-key"] = env;
  return a;
}

std::string commandHelp(const Command& cmd) {
  std::string out = "usage: tb-peer " + cmd.name + " [options]\n\n" + cmd.description + "\n";
  if (!cmd.opts.empty()) out += "\noptions:\n";
  bool takesKey = false;
  size_t width = 0;
  for (const auto& o : cmd.opts) width = std::max(width, o.name.size() + (o.meta.empty() ? 0 : o.meta.size() + 1));
  for (const auto& o : cmd.opts) {
    std::string left = "--" + o.name + (o.meta.empty() ? "" : " " + o.meta);
    // The padding is width + 6 − left.size(), so every help text starts at column width + 8. The
    // longest option, whose left part is width + 2 long, gets four spaces.
    out += "  " + left + std::string(width + 4 - left.size() + 2, ' ') + o.help + "\n";
    takesKey = takesKey || o.name == "api-key";
  }
  // The note appears only for commands whose table has an api-key option, the same condition under
  // which parseArgs reads the environment variable.
  if (takesKey) out += "\n--api-key defaults to $TB_PEER_API_KEY, which keeps the key off the command line.\n";
  return out;
}

int fail(const std::string& cmd, const std::string& msg, int code) {
  std::fprintf(stderr, "tb-peer %s: %s\n", cmd.c_str(), msg.c_str());
  return code;
}

}  // namespace tbpeer
