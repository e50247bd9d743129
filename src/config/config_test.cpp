/*
 * Checks how the config module finds, reads and parses config.json, how it cleans up and vets
 * controller URLs, and which paths the default slots produce. Each ConfigTest case creates a fresh
 * temporary directory, points TB_INSTALL_DIR at it, and restores the earlier value in TearDown, so
 * configPath(), loadConfig() and the slot defaults only touch that directory. Most cases are
 * tables run in a loop, with the input streamed into each failure message. The URL and host-name
 * tests need no directory and use plain TEST.
 */
#include "config/config.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/slots.h"

namespace tb::config {
namespace {

// The production controller base URL as it would appear in server_url. It exercises the rule that
// a production server_url with no usable sync_http_url gets defaultProductionSyncURL() as its sync
// URL.
const std::string kProd = std::string("https://") + productionControllerHost;

class ConfigTest : public ::testing::Test {
 protected:
  // The previous value is saved before setenv overwrites it, so TearDown can put it back. mkdtemp
  // replaces the XXXXXX in tmpl in place, so afterwards tmpl holds the created path. A failed
  // ASSERT here stops the test before the variable is changed.
  void SetUp() override {
    if (const char* old = std::getenv("TB_INSTALL_DIR")) saved_ = old;
    char tmpl[] = "/tmp/tb config test XXXXXX";  // a space in the path on purpose
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("TB_INSTALL_DIR", dir_.c_str(), 1);
  }
  // The path is wrapped in single quotes because it contains spaces. Cases that call setenv
  // themselves are undone here as well.
  void TearDown() override {
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
    if (saved_) ::setenv("TB_INSTALL_DIR", saved_->c_str(), 1);
    else ::unsetenv("TB_INSTALL_DIR");
  }
  // trunc makes each write replace the whole file. binary keeps raw bytes such as \xFF unchanged.
  void writeConfig(const std::string& content) {
    std::ofstream f(dir_ + "/config.json", std::ios::binary | std::ios::trunc);
    f << content;
  }

  std::string dir_;
  // Stays empty when TB_INSTALL_DIR was unset at start, so TearDown unsets the variable instead of
  // setting it to an empty string.
  std::optional<std::string> saved_;
};

// The variable is trimmed of surrounding white space and normalised as text only: repeated and
// trailing slashes collapse, and "." and ".." segments resolve. For example, "/a/./b/../c" gives
// "/a/c/config.json", and "./" gives the bare "config.json" with install dir ".".
TEST_F(ConfigTest, InstallDirFromEnvironment) {
  struct Case {
    std::string env, path, installDir;
  } cases[] = {
      {" " + dir_ + "/ ", dir_ + "/config.json", dir_},
      {"\t" + dir_ + "//\n", dir_ + "/config.json", dir_},
      {"/srv/not here/", "/srv/not here/config.json", "/srv/not here"},  // existence is not checked
      {"rel/dir", "rel/dir/config.json", "rel/dir"},                     // relative stays relative
      {"./", "config.json", "."},
      {"/a/./b/../c", "/a/c/config.json", "/a/c"},
  };
  // Each case overrides the value set in SetUp; TearDown restores the original afterwards.
  for (const auto& c : cases) {
    ::setenv("TB_INSTALL_DIR", c.env.c_str(), 1);
    EXPECT_EQ(configPath(), c.path) << c.env;
    EXPECT_EQ(installDirFromConfig(), c.installDir) << c.env;
  }
}

// An empty or white-space-only TB_INSTALL_DIR behaves like an unset one. The expected path depends
// on this machine: the qrn path is chosen only when the tollbrook file cannot be stat'ed and the
// qrn file can.
TEST_F(ConfigTest, WithoutEnvironmentFallsBackToOpt) {
  // Only what this machine allows: the search order over whatever exists.
  struct stat st;
  std::string want = "/opt/tollbrook/config.json";
  if (::stat("/opt/tollbrook/config.json", &st) != 0 && ::stat("/opt/qrn/config.json", &st) == 0)
    want = "/opt/qrn/config.json";
  for (const char* env : {"", "  \t "}) {
    ::setenv("TB_INSTALL_DIR", env, 1);
    EXPECT_EQ(configPath(), want);
  }
  ::unsetenv("TB_INSTALL_DIR");
  EXPECT_EQ(configPath(), want);
  // The install dir is the config path cut at its last '/'.
  EXPECT_EQ(installDirFromConfig(), want.substr(0, want.rfind('/')));
  // Reached only when want is the tollbrook path and that file is absent, so the load error must
  // name that path.
  if (::stat(want.c_str(), &st) != 0) {
    auto c = loadConfig();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "read /opt/tollbrook/config.json: no such file or directory");
  }
}

// Read errors have the form "read <path>: <reason>", with a lower-case reason. A directory
// standing at the file's path gives "is a directory" instead of "no such file or directory".
TEST_F(ConfigTest, ReadErrorsNameThePath) {
  auto missing = loadConfig();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "read " + dir_ + "/config.json: no such file or directory");
  ASSERT_EQ(::mkdir((dir_ + "/config.json").c_str(), 0755), 0);
  auto isDir = loadConfig();
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().message, "read " + dir_ + "/config.json: is a directory");
}

// There are two kinds of failure. Anything that is not one complete JSON value that is an object
// or null gives "parse config: " plus a reason; this covers trailing data and trailing commas. An
// object, or null, whose api_key is missing, not a string or empty gives the fixed api_key
// message. With duplicate keys the later value wins, so a later 1 hides an earlier "k".
TEST_F(ConfigTest, LoadFailures) {
  struct Case {
    std::string content, error;  // error: exact text, or a prefix ending in ": "
  } cases[] = {
      {"null", "api_key not found in config"},
      {" null\n", "api_key not found in config"},
      {"{}", "api_key not found in config"},
      {"{\"api_key\":123}", "api_key not found in config"},
      {"{\"api_key\":\"\"}", "api_key not found in config"},
      {"{\"api_key\":null}", "api_key not found in config"},
      {"{\"api_key\":[\"k\"]}", "api_key not found in config"},
      {"{\"API_KEY\":\"k\"}", "api_key not found in config"},         // exact key names only
      {"{\"api_key\":\"k\",\"api_key\":1}", "api_key not found in config"},  // the later duplicate counts
      {"", "parse config: "},
      {"[]", "parse config: "},
      {"[{\"api_key\":\"k\"}]", "parse config: "},
      {"\"k\"", "parse config: "},
      {"42", "parse config: "},
      {"true", "parse config: "},
      {"{\"api_key\":\"k\"", "parse config: "},
      {"{\"api_key\":\"k\"} {}", "parse config: "},
      {"{\"api_key\":\"k\",}", "parse config: "},
  };
  for (const auto& c : cases) {
    writeConfig(c.content);
    auto r = loadConfig();
    ASSERT_FALSE(r) << c.content;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.content << " -> " << r.error().message;
      // A prefix case also requires a non-empty reason after the prefix.
      EXPECT_GT(r.error().message.size(), c.error.size()) << c.content;
    } else {
      EXPECT_EQ(r.error().message, c.error) << c.content;
    }
  }
}

TEST_F(ConfigTest, LoadTakesTheSixValues) {
  struct Case {
    std::string content;
    Config want;  // Hostname "" means: the operating system's name
  } cases[] = {
      {R"({"api_key":" ","hostname":" h ","agent_id":" id\n","recovery_authority_public_key":"\tpk ",)"
       R"("server_url":" https://c.example/// ","sync_http_url":"https://s.example///"})",
       {" ", " h ", "id", "pk", " https://c.example/// ", "https://s.example"}},
      {R"({"api_key":"k","server_url":"https://c.example///"})", {"k", "", "", "", "https://c.example", ""}},
      {R"({"api_key":"k","server_url":"///"})", {"k", "", "", "", "", ""}},
      {R"({"api_key":"k","server_url":")" + kProd + R"(/"})", {"k", "", "", "", kProd, defaultProductionSyncURL()}},
      {R"({"api_key":"k","server_url":")" + kProd + R"(","sync_http_url":"https://mine/"})",
       {"k", "", "", "", kProd, "https://mine"}},
      {R"({"api_key":"k","server_url":")" + kProd + R"(","sync_http_url":"/"})",
       {"k", "", "", "", kProd, defaultProductionSyncURL()}},
      {R"({"api_key":"k","server_url":")" + kProd + R"(","SYNC_HTTP_URL":"https://mine"})",
       {"k", "", "", "", kProd, defaultProductionSyncURL()}},
      {R"({"api_key":"k","server_url":"https://other.example"})", {"k", "", "", "", "https://other.example", ""}},
      {R"({"api_key":"k","hostname":7,"agent_id":true,"server_url":{},"sync_http_url":null,"x":[1]})",
       {"k", "", "", "", "", ""}},
      {R"({"api_key":"k","hostname":""})", {"k", "", "", "", "", ""}},
      {R"({"api_key":"k","hostname":"host-1","hostname":"host-2"})", {"k", "host-2", "", "", "", ""}},
      {"{\"api_key\":\"k\xFF\"}", {"k\xEF\xBF\xBD", "", "", "", "", ""}},
  };
  // Read once here, for every case whose expected Hostname is empty.
  const std::string osName = osHostname();
  for (const auto& c : cases) {
    writeConfig(c.content);
    auto r = loadConfig();
    ASSERT_TRUE(r) << c.content << ": " << r.error().message;
    EXPECT_EQ(r->APIKey, c.want.APIKey) << c.content;
    EXPECT_EQ(r->Hostname, c.want.Hostname.empty() ? osName : c.want.Hostname) << c.content;
    EXPECT_EQ(r->AgentUUID, c.want.AgentUUID) << c.content;
    EXPECT_EQ(r->RecoveryAuthorityPublicKey, c.want.RecoveryAuthorityPublicKey) << c.content;
    EXPECT_EQ(r->ServerURL, c.want.ServerURL) << c.content;
    EXPECT_EQ(r->SyncHTTPURL, c.want.SyncHTTPURL) << c.content;
  }
}

// Nothing is cached between calls: the second load sees the rewritten key.
TEST_F(ConfigTest, EachLoadReadsTheFileAgain) {
  writeConfig(R"({"api_key":"one"})");
  ASSERT_EQ(loadConfig()->APIKey, "one");
  writeConfig(R"({"api_key":"two"})");
  EXPECT_EQ(loadConfig()->APIKey, "two");
}

// Each default slot calls installDirFromConfig() on every invocation, so changing the variable
// moves both paths at once. TearDown restores the variable.
TEST_F(ConfigTest, DefaultSlotPathsFollowTheInstallDir) {
  EXPECT_EQ(slots().recoveryReplayPathFn(), dir_ + "/recovery-capability-replay.json");
  EXPECT_EQ(slots().siteRelayDirFn(), dir_ + "/site-relay");
  ::setenv("TB_INSTALL_DIR", "/srv/other/", 1);  // worked out afresh at every call
  EXPECT_EQ(slots().recoveryReplayPathFn(), "/srv/other/recovery-capability-replay.json");
  EXPECT_EQ(slots().siteRelayDirFn(), "/srv/other/site-relay");
}

TEST(ProductionURLTest, RecognisesTheProductionHosts) {
  const std::string api = productionControllerHost, sync = productionSyncHost;
  std::string upper = api;
  // The upper-case copy shows that the host comparison ignores case.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {"https://" + api, true},
      {"http://" + api, true},
      {"https://" + sync, true},
      {api, true},
      {"https://" + api + ":8443", true},
      {"https://" + api + "/api/x", true},
      {"https://" + api + ":443/api", true},
      {"https://" + upper, true},
      {"  https://" + api + "/  ", true},
      {"https://" + api + " /x", true},        // space before the path is trimmed again
      {"https://http://" + api, true},         // both prefixes come off
      {"HTTPS://" + api, false},               // the scheme itself is case-sensitive
      {"Http://" + api, false},
      {"http://https://" + api, false},
      {"ftp://" + api, false},
      {"https://" + api + ".evil.example", false},
      {"https://evil.example/" + api, false},
      {"https://user@" + api, false},
      {"", false},
      {"https://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTollbrookProductionURL(c.url), c.want) << c.url;
}

TEST(ApiBaseURLsTest, OrdersAndDeduplicates) {
  using V = std::vector<std::string>;
  struct Case {
    V preferred;
    std::string sync, server;
    V want;
  } cases[] = {
      {{}, "", "", {}},
      {{}, "https://sync", "https://api", {"https://sync", "https://api"}},
      {{}, "", "https://api", {"https://api"}},
      {{}, "https://same", "https://same", {"https://same"}},
      {{"https://p/", " https://p ", "https://p//"}, "", "", {"https://p"}},
      {{"https://p", "https://P"}, "", "", {"https://p", "https://P"}},
      {{" /// ", "", "\t"}, "", "https://api", {"https://api"}},
      {{"https://api/"}, "https://sync", "https://api", {"https://api", "https://sync"}},
      {{"https://b", "https://a"}, "https://a", " https://b/ ", {"https://b", "https://a"}},
      {{"https://c/x/"}, "", "", {"https://c/x"}},
  };
  for (const auto& c : cases) {
    // Only the two URL fields are read by apiBaseURLs here; the rest stay empty.
    Config cfg;
    cfg.SyncHTTPURL = c.sync;
    cfg.ServerURL = c.server;
    EXPECT_EQ(apiBaseURLs(cfg, c.preferred), c.want);
  }
}

// https is accepted for any well-formed host. http is accepted only for loopback: localhost in any
// case, a full dotted 127.x.y.z, [::1] or the IPv4-mapped loopback. Unlike the production check,
// the scheme ignores case here. User info, a missing host, a non-numeric port, zone IDs, escapes
// in the host, bad escapes in the path or fragment, and inner control characters are all refused.
TEST(TrustedRecoveryURLTest, Table) {
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {"https://controller.example", true},
      {"https://controller.example:8443/base/", true},
      {"HTTPS://controller.example", true},
      {"  https://controller.example  ", true},
      {"https://10.1.2.3/x?q=%zz", true},              // the query is not checked
      {"https://[2001:db8::1]:443", true},
      {"http://localhost", true},
      {"http://LocalHost:47778/x", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8080/api", true},
      {"http://127.200.1.1:1", true},
      {"http://[::1]", true},
      {"http://[::1]:9000/", true},
      {"http://[::ffff:127.0.0.1]:80", true},
      {"HTTP://127.0.0.1", true},
      {"http://localhost:", true},                       // empty port is allowed
      {"http://10.0.0.1", false},
      {"http://192.168.1.10:8080", false},
      {"http://controller.example", false},
      {"http://localhost.example", false},
      {"http://127.1", false},
      {"http://0177.0.0.1", false},
      {"http://[::2]", false},
      {"http://[::1%25lo]", false},
      {"http://127.0.0.1%25lo", false},
      {"http://%6cocalhost", false},                     // escaped ASCII in a host is invalid
      {"https://user@controller.example", false},
      {"https://user:pw@controller.example", false},
      {"https://@controller.example", false},
      {"http://localhost@evil.example", false},
      {"ftp://controller.example", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https:///path", false},
      {"https://:443", false},
      {"https:controller.example", false},
      {"//controller.example", false},
      {"controller.example", false},
      {"https://controller.example:port", false},
      {"https://[::1", false},
      {"https://[::1]x", false},
      {"https://contr oller.example", false},
      {"https://controller.example/%zz", false},        // a bad escape in the path
      {"https://controller.example/#%zz", false},       // or the fragment
      {"https://controller.example\n", true},            // surrounding white space is trimmed
      {"https://control\nler.example", false},          // inner control characters are not
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trustedRecoveryBaseURL(c.url), c.want) << c.url;
}

// This assumes the test machine has a host name set.
TEST(HostnameTest, OperatingSystemName) { EXPECT_FALSE(osHostname().empty()); }

}  // namespace
}  // namespace tb::config
