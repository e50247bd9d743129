// The main agent's config.json: where it is, what this service takes from it,
// and which controller URLs may be contacted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tb::config {

// The six values taken from config.json. Loaded once, then shared read-only.
struct Config {
  std::string APIKey;
  std::string Hostname;
  std::string AgentUUID;
  std::string RecoveryAuthorityPublicKey;
  std::string ServerURL;
  std::string SyncHTTPURL;
};

// Built-in production host names (settings of the build).
extern const char* const productionControllerHost;
extern const char* const productionSyncHost;
// "https://" + productionSyncHost.
std::string defaultProductionSyncURL();

// TB_INSTALL_DIR/config.json, else the first of /opt/tollbrook/config.json and
// /opt/qrn/config.json whose status can be read, else /opt/tollbrook/config.json.
std::string configPath();
// The directory holding configPath(); every state file lives under it.
std::string installDirFromConfig();
Result<Config> loadConfig();
bool isTollbrookProductionURL(std::string_view url);

// Ordered, de-duplicated controller base URLs: the preferred ones, then
// SyncHTTPURL, then ServerURL; each trimmed of white space and trailing "/".
std::vector<std::string> apiBaseURLs(const Config& cfg, const std::vector<std::string>& preferred);
// Whether a rescue script may be fetched from (or redirected to) this URL.
bool trustedRecoveryBaseURL(std::string_view url);

// The operating system's host name, empty when it cannot be read.
std::string osHostname();

}  // namespace tb::config
