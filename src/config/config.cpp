/*
 * Finds and reads the JSON configuration, turns its string members into a Config with defaults
 * filled in, and decides which base URLs may be used. configPath picks the file: an environment
 * override first, then the first existing of two install directories, then a fixed default;
 * loadConfig reads and checks it. apiBaseURLs orders and deduplicates candidates, the production
 * URL check matches the two production host names, and the recovery URL check applies a
 * hand-written URL syntax check followed by a scheme and host rule.
 */
#include "config/config.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/net.h"
#include "base/path.h"
#include "base/text.h"

#ifndef TB_PRODUCTION_CONTROLLER_HOST
// Build flags can override these hosts; the production check compares against exactly these
// values.
#define TB_PRODUCTION_CONTROLLER_HOST "api.tollbrook.net"
#endif
#ifndef TB_PRODUCTION_SYNC_HOST
#define TB_PRODUCTION_SYNC_HOST "sync.tollbrook.net"
#endif

namespace tb::config {

const char* const productionControllerHost = TB_PRODUCTION_CONTROLLER_HOST;
const char* const productionSyncHost = TB_PRODUCTION_SYNC_HOST;

std::string defaultProductionSyncURL() { return std::string("https://") + productionSyncHost; }

std::string osHostname() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return "";
  // gethostname need not terminate a truncated name, so the last byte is forced to NUL.
  buf[sizeof buf - 1] = '\0';
  return buf;
}

std::string configPath() {
  const char* env = std::getenv("TB_INSTALL_DIR");
  // A set but blank variable counts as unset.
  std::string dir(trimSpace(env ? env : ""));
  if (!dir.empty()) return path::join({dir, "config.json"});
  // The first directory whose config.json exists wins; if neither exists, the default path is
  // returned and reading it then fails in loadConfig.
  for (const char* d : {"/opt/tollbrook", "/opt/qrn"}) {
    std::string p = path::join({d, "config.json"});
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return p;
  }
  return "/opt/tollbrook/config.json";
}

std::string installDirFromConfig() { return path::dir(configPath()); }

Result<Config> loadConfig() {
  std::string p = configPath();
  auto data = fs::readFile(p);
  if (!data) {
    // The OS error alone ("read /x/config.json: no such file or directory").
    return fail(Error("read " + p + ": " + Error::errnoText(data.error().sysErrno), data.error().sysErrno));
  }
  auto doc = json::parse(*data);
  if (!doc) return failWrap("parse config", doc.error());
  // A JSON null passes here; other non-object values report their kind.
  if (doc->kind != json::Kind::Object && doc->kind != json::Kind::Null)
    return fail("parse config: json: cannot unmarshal " +
                std::string(doc->kind == json::Kind::Array ? "array" : doc->kind == json::Kind::String ? "string" : doc->kind == json::Kind::Bool ? "bool" : "number") +
                " into a table of values");
  // Exact key names; only string values count; a later duplicate wins.
  auto get = [&](std::string_view key) -> std::string {
    std::string out;
    for (const auto& [k, v] : doc->members) {
      if (k != key) continue;
      // A non-string value resets out, so {"api_key":"a","api_key":1} gives an empty key.
      out = v.kind == json::Kind::String ? v.s : std::string();
    }
    return out;
  };
  Config c;
  c.APIKey = get("api_key");
  c.Hostname = get("hostname");
  // Only the ID and the recovery key are trimmed of white space; APIKey and Hostname are kept
  // exactly, and URLs lose only trailing slashes.
  c.AgentUUID = std::string(trimSpace(get("agent_id")));
  c.RecoveryAuthorityPublicKey = std::string(trimSpace(get("recovery_authority_public_key")));
  c.ServerURL = std::string(trimRight(get("server_url"), "/"));
  c.SyncHTTPURL = std::string(trimRight(get("sync_http_url"), "/"));
  if (c.SyncHTTPURL.empty() && isTollbrookProductionURL(c.ServerURL)) c.SyncHTTPURL = defaultProductionSyncURL();
  if (c.APIKey.empty()) return fail("api_key not found in config");
  // The OS hostname is consulted only after the key check passes, and it stays empty if
  // gethostname fails.
  if (c.Hostname.empty()) c.Hostname = osHostname();
  return c;
}

bool isTollbrookProductionURL(std::string_view url) {
  std::string_view s = trimSpace(url);
  if (startsWith(s, "https://")) s.remove_prefix(8);
  if (startsWith(s, "http://")) s.remove_prefix(7);
  if (auto slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);
  if (auto colon = s.find(':'); colon != std::string_view::npos) s = s.substr(0, colon);
  std::string host = toLowerUnicode(trimSpace(s));
  return host == productionControllerHost || host == productionSyncHost;
}

std::vector<std::string> apiBaseURLs(const Config& cfg, const std::vector<std::string>& preferred) {
  std::vector<std::string> out;
  // Candidates are trimmed of white space and trailing slashes, blanks are dropped and exact
  // duplicates skipped, keeping first-seen order: preferred entries, then the sync URL, then the
  // server URL.
  auto add = [&](std::string_view cand) {
    std::string n(trimRight(trimSpace(cand), "/"));
    if (n.empty()) return;
    for (const auto& have : out)
      if (have == n) return;
    out.push_back(std::move(n));
  };
  for (const auto& p : preferred) add(p);
  add(cfg.SyncHTTPURL);
  add(cfg.ServerURL);
  return out;
}

namespace {

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  return true;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every "%" starts a two-digit hexadecimal escape.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two characters must follow each '%', so a trailing "%4" fails.
    if (i + 2 >= s.size()) return false;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The characters a URL's host part may hold as they are (RFC 3986 unreserved
// and sub-delimiters, ":" and the IPv6 brackets, plus the few the usual URL
// parsers also let through); bytes beyond ASCII pass; "%" must escape a byte
// beyond ASCII, or be "%25" (the zone separator).
bool validHostChars(std::string_view h) {
  for (size_t i = 0; i < h.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(h[i]);
    if (c >= 0x80 || std::isalnum(c)) continue;
    if (c == '%') {
      if (i + 2 >= h.size() || !isHex(h[i + 1]) || !isHex(h[i + 2])) return false;
      // A first hex digit below '8' would escape an ASCII byte, which must appear literally.
      // Letters compare above '8', so "%C3" passes and "%41" fails, with "%25" the one exception.
      if (h.substr(i, 3) != "%25" && h[i + 1] < '8') return false;
      i += 2;
      continue;
    }
    if (std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  // A bare ':' with no digits passes.
  return p.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool trustedRecoveryBaseURL(std::string_view raw) {
  std::string_view u = trimSpace(raw);
  for (char c : u)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  std::string_view fragment;
  if (auto hash = u.find('#'); hash != std::string_view::npos) {
    fragment = u.substr(hash + 1);
    u = u.substr(0, hash);
  }
  if (!validEscapes(fragment)) return false;
  auto colon = u.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = u.substr(0, colon);
  if (!validScheme(scheme)) return false;
  std::string_view rest = u.substr(colon + 1);
  if (!startsWith(rest, "//")) return false;  // no authority, so no host
  rest.remove_prefix(2);
  size_t authEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view tail = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  if (!validEscapes(tail.substr(0, tail.find('?')))) return false;  // the path
  if (authority.find('@') != std::string_view::npos) return false;  // user information
  if (!validHostChars(authority)) return false;
  std::string_view host = authority;
  // Bracketed hosts take their port after the last ']', so "[::1]:80" leaves host "::1"; otherwise
  // the last ':' starts the port.
  if (startsWith(host, "[")) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) return false;
    host = host.substr(1, close - 1);
  } else if (auto pc = host.rfind(':'); pc != std::string_view::npos) {
    if (!validOptionalPort(host.substr(pc))) return false;
    host = host.substr(0, pc);
  }
  if (host.empty()) return false;
  std::string sch = toLowerAscii(scheme);
  // Any https host passes; plain http passes only for localhost in any letter case, or for an
  // address net::parseIP reports as loopback.
  if (sch == "https") return true;
  if (sch != "http") return false;
  if (equalFold(host, "localhost")) return true;
  // Escapes and zones never name a loopback address.
  auto ip = net::parseIP(host);
  return ip && ip->isLoopback();
}

}  // namespace tb::config
