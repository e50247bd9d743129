// tb-peer: the other side of the wire. The recovery authority (keygen, issue),
// a relaying peer (recover, self-rescue) and a fetching peer (health,
// scope-claim, fetch-installer, fetch-artifact), built on the service's own
// canonical forms and proofs.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "peer/commands.h"

namespace {

std::vector<tbpeer::Command> commands() {
  return {tbpeer::keygenCommand(),      tbpeer::issueCommand(),          tbpeer::recoverCommand(),
          tbpeer::selfRescueCommand(),  tbpeer::healthCommand(),         tbpeer::scopeClaimCommand(),
          tbpeer::fetchInstallerCommand(), tbpeer::fetchArtifactCommand()};
}

void usage(FILE* f) {
  std::fprintf(f, "usage: tb-peer <command> [options]    (tb-peer <command> --help for its options)\n\ncommands:\n");
  for (const auto& c : commands()) std::fprintf(f, "  %-16s %s\n", c.name.c_str(), c.summary.c_str());
  std::fprintf(f, "\nexit status: 0 done, 1 refused or failed, 2 bad usage\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    usage(stderr);
    return tbpeer::kExitUsage;
  }
  std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    usage(stdout);
    return tbpeer::kExitOK;
  }
  for (const auto& c : commands()) {
    if (c.name != name) continue;
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
        std::fputs(tbpeer::commandHelp(c).c_str(), stdout);
        return tbpeer::kExitOK;
      }
    }
    auto args = tbpeer::parseArgs(c, argc - 2, argv + 2);
    if (!args) return tbpeer::fail(c.name, args.error().what(), tbpeer::kExitUsage);
    return c.run(*args);
  }
  std::fprintf(stderr, "tb-peer: unknown command %s\n\n", name.c_str());
  usage(stderr);
  return tbpeer::kExitUsage;
}
