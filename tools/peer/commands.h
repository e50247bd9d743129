// tb-peer's subcommands and the helpers they share.
#pragma once

#include <string>
#include <vector>

#include "peer/args.h"
#include "peer/client.h"

namespace tbpeer {

inline constexpr int kPeerPort = 47778;

Command keygenCommand();
Command issueCommand();
Command recoverCommand();
Command selfRescueCommand();
Command healthCommand();
Command scopeClaimCommand();
Command fetchInstallerCommand();
Command fetchArtifactCommand();

// A random version-4 UUID in lower case.
std::string randomUUID();

// The options every command that can present a scope claim accepts, and the
// four headers built from them (hostname: the target's configured host name,
// exactly as it appears in its config.json).
std::vector<Opt> scopeClaimOptions();
tb::Result<HeaderList> scopeClaimFromArgs(const Args& a, const std::string& apiKey, const std::string& hostname,
                                          const std::string& scope);
HeaderList scopeClaimHeaders(const std::string& apiKey, const std::string& hostname, const std::string& scope,
                             const std::string& target, const std::string& tier, const std::string& expiryText);

// Reads a file, or standard input for "-".
tb::Result<std::string> readInput(const std::string& path);

}  // namespace tbpeer
