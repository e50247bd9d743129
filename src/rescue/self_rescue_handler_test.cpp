/*
 * Tests handleSelfRescue by calling the handler directly, using an in-memory request body
 * (StringBody) and a RecordingWriter. Capabilities are signed by a test helper from fixed seeds,
 * and the authority key it returns goes into the config. SetUp picks a local IPv4 address as the
 * caller and skips the test if there is none. It also points the install directory and the replay
 * ledger file at a temporary directory, resets the ledger, slots and admission, and captures log
 * lines. The tests cover the order of refusals, a successful run, selector mismatch, admission
 * refusals, the output tail and a run with no controller URL.
 */
#include "rescue/self_rescue_handler.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>

#include "authz/ledger.h"
#include "authz/test_util.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/net.h"
#include "config/slots.h"
#include "http/internal.h"
#include "rescue/admission.h"
#include "rescue/rescue_script.h"
#include "rescue/test_controller.h"

namespace tb::rescue {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::TestController;

// Fixed seeds passed to the signing helper. The authority's public key comes back in its output.
const std::string kAuthoritySeed(64, 'a');
const std::string kRelayerSeed(64, 'c');

// g_lines is only touched under this mutex, in both captureLine and logged.
std::mutex g_logMu;
std::vector<std::string> g_lines;
void captureLine(std::string_view line) {
  std::lock_guard lock(g_logMu);
  g_lines.emplace_back(line);
}
bool logged(std::string_view needle) {
  std::lock_guard lock(g_logMu);
  for (const auto& l : g_lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

class StringBody : public http::BodySource {
 public:
  explicit StringBody(std::string s) : data_(std::move(s)) {}
  // Copies up to n of the remaining bytes and returns 0 once the data is used up.
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // Read limits are ignored; the body is already fully in memory.
  void limit(int64_t) override {}

 private:
  std::string data_;
  size_t pos_ = 0;
};

class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers; }
  // The first status set wins. A write without a header records 200.
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  Result<size_t> write(std::string_view d) override {
    if (status == 0) status = 200;
    body += d;
    return d.size();
  }
  // File sending is not supported by this recorder.
  Result<int64_t> sendFile(int, int64_t, int64_t) override { return fail("unsupported"); }
  bool wroteHeader() const override { return status != 0; }
  int status = 0;
  http::Headers headers;
  std::string body;
};

// An IPv4 address of this host on a real subnet: a caller there is "local".
std::string localCallerIP() {
  auto addrs = net::interfaceAddrs();
  if (!addrs) return "";
  for (const auto& a : *addrs)
    if (a.isV4 && !a.ip.isLoopback() && a.prefixLen < 32) return a.ip.str();
  return "";
}

class SelfRescueHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    caller_ = localCallerIP();
    if (caller_.empty()) GTEST_SKIP() << "no IPv4 subnet on this host";
    char tmpl[] = "/tmp/tb-rescue-handler-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("TB_INSTALL_DIR", dir_.c_str(), 1);
    // Spent capabilities are recorded inside the temporary directory and are removed with it.
    slots().recoveryReplayPathFn = [d = dir_] { return d + "/state/recovery-capability-replay.json"; };
    authz::resetLedgerForTest();
    installDefaultSlots();
    // Releases any admission left held by an earlier test.
    finishSelfRescue();
    {
      std::lock_guard lock(g_logMu);
      g_lines.clear();
    }
    log::setSink(captureLine);
  }
  void TearDown() override {
    // The sink is removed before the directory goes away, so no capture outlives the test.
    log::setSink(nullptr);
    installDefaultSlots();
    finishSelfRescue();
    ::unsetenv("TB_INSTALL_DIR");
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // The timestamp is 2 s in the past and the expiry 600 s ahead. Peer and target IP are both
  // caller_, matching the remote address that call() uses.
  authz::recoverRequest capability(const std::string& id, const std::string& family, const std::string& version) {
    const int64_t now = unixNow();
    authz::recoverRequest r;
    r.TargetHostname = "host-1";
    r.Timestamp = now - 2;
    r.RecoveryCapabilityID = id;
    r.RecoveryOrgID = 42;
    r.RecoveryPeerUUID = "peer-uuid";
    r.RecoveryPeerHostname = "relay.lan";
    r.RecoveryPeerIP = caller_;
    r.RecoveryTargetUUID = "agent-uuid-1";
    r.RecoveryTargetHostname = "host-1";
    r.RecoveryTargetIP = caller_;
    r.RecoveryOperation = "self_rescue";
    r.RecoveryOSFamily = family;
    r.RecoveryTargetVersion = version;
    r.RecoveryExpiry = now + 600;
    return r;
  }
  // Signs the requests; returns their bodies with the selector members added.
  std::vector<std::string> sign(const std::vector<std::pair<authz::recoverRequest, std::string>>& jobs) {
    std::vector<authz::testing::SignJob> sj;
    for (const auto& [r, sel] : jobs) sj.push_back({kAuthoritySeed, kRelayerSeed, r});
    auto out = authz::testing::signWithPython(sj);
    std::vector<std::string> bodies;
    for (size_t i = 0; i < out.size(); ++i) {
      // The key from the last output is kept for cfg(). Every job uses the same authority seed.
      authorityKey_ = out[i].authorityPublicKey;
      std::string b = out[i].body;
      // The extra members are spliced in before the brace, so "{...}" becomes
      // "{...,\"os_family\":...}".
      b.pop_back();  // closing brace
      bodies.push_back(b + (jobs[i].second.empty() ? "" : "," + jobs[i].second) + "}");
    }
    return bodies;
  }
  config::Config cfg(const std::string& serverURL = "") const {
    // An empty serverURL leaves the handler with no controller URL, as in the last test.
    return config::Config{"api-key", "host-1", "agent-uuid-1", authorityKey_, serverURL, ""};
  }
  RecordingWriter call(const config::Config& c, const std::string& body, const std::string& remote = "",
                       const std::string& method = "POST") {
    http::Request r;
    r.method = method;
    r.path = "/self-rescue";
    // The default remote port 40001 appears in the log lines that the tests look for.
    r.remoteAddr = remote.empty() ? caller_ + ":40001" : remote;
    r.body = std::make_shared<StringBody>(body);
    RecordingWriter w;
    handleSelfRescue(c)(w, r);
    return w;
  }

  std::string caller_, dir_, authorityKey_;
};

TEST_F(SelfRescueHandlerTest, RefusalsBeforeTheCapability) {
  auto get = call(cfg(), "{}", "", "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "method not allowed\n");

  // These are IPv4 loopback, IPv6 loopback and an IPv6 documentation address. All are outside the
  // local subnet, and only the IPv4 rejection is checked in the log.
  for (const std::string remote : {"127.0.0.1:5000", "[::1]:5000", "[2001:db8::1]:5000"}) {
    SCOPED_TRACE(remote);
    auto w = call(cfg(), "{}", remote);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, "caller not on local subnet\n");
  }
  EXPECT_TRUE(logged("[self-rescue] reject 127.0.0.1: not in local subnet"));

  struct Case {
    std::string body, reply;
  };
  // Cases follow the handler's check order. The last has valid selectors but no signed capability,
  // so it gets 401.
  for (const auto& c : std::vector<Case>{
           {"not json", "invalid json\n"},
           {"{\"os_family\":5}", "invalid json\n"},
           {"{\"os_family\":\"Linux\",\"target_version\":\"1\"}", "invalid os_family\n"},
           {"{\"os_family\":\"linux\"}", "missing target_version\n"},
           {"{\"os_family\":\"linux\",\"target_version\":\"1\",\"ts\":\"now\"}", "invalid recovery capability\n"},
           {"{\"os_family\":\"linux\",\"target_version\":\"1\"}", "unauthorized recovery capability\n"},
       }) {
    SCOPED_TRACE(c.body);
    auto w = call(cfg(), c.body);
    EXPECT_EQ(w.body, c.reply);
    EXPECT_EQ(w.status, c.reply == "unauthorized recovery capability\n" ? 401 : 400);
  }
}

TEST_F(SelfRescueHandlerTest, SignedRequestRunsTheScript) {
  TestController ctl([](const RecordedRequest&) { return CannedReply{200, "echo hi; exit 3", {}, false}; });
  auto bodies = sign({
      {capability("cap-run", "linux", "1.3.31"), "\"os_family\":\"linux\",\"target_version\":\"1.3.31\""},
      {capability("cap-keep", "linux", "1.3.31"), "\"os_family\":\"linux\""},
  });
  // Missing target_version is refused before the capability is looked at.
  auto missing = call(cfg(ctl.baseURL()), bodies[1]);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "missing target_version\n");
  // ... and the capability stays usable.
  auto kept = call(cfg(ctl.baseURL()), bodies[1].substr(0, bodies[1].size() - 1) + ",\"target_version\":\"1.3.31\"}");
  EXPECT_EQ(kept.status, 200) << kept.body;

  // The script exits 3, so ok is false and there is no error key.
  auto w = call(cfg(ctl.baseURL()), bodies[0]);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  // {"exit_code":3,"finished_at":"...Z","ok":false,"output_tail":"hi\n","started_at":"...Z"}
  EXPECT_EQ(w.body.find("\"error\""), std::string::npos) << w.body;
  EXPECT_EQ(w.body.rfind("{\"exit_code\":3,\"finished_at\":\"", 0), 0u) << w.body;
  EXPECT_NE(w.body.find("Z\",\"ok\":false,\"output_tail\":\"hi\\n\",\"started_at\":\""), std::string::npos) << w.body;
  // writeJSON ends the body with a newline.
  EXPECT_EQ(w.body.substr(w.body.size() - 4), "Z\"}\n");
  EXPECT_TRUE(logged("[self-rescue] triggered by peer " + caller_ + ":40001 target_version=1.3.31 os=linux"));
  EXPECT_EQ(ctl.requests().at(0).header("X-API-Key"), "api-key");

  // The admission was released after the reply; the capability is spent.
  EXPECT_TRUE(beginSelfRescue().admitted);
  finishSelfRescue();
  // Reusing bodies[0] is refused with 401, and the log says the capability was already used.
  auto again = call(cfg(ctl.baseURL()), bodies[0]);
  EXPECT_EQ(again.status, 401);
  EXPECT_TRUE(logged("[self-rescue] capability rejected from " + caller_ + ":40001: capability already used"));
}

TEST_F(SelfRescueHandlerTest, SelectorsMustMatchTheSignedLinuxPlatform) {
  auto bodies = sign({
      {capability("cap-win", "windows", "1.3.31"), "\"os_family\":\"windows\",\"target_version\":\"1.3.31\""},
      {capability("cap-ver", "linux", "1.3.31"), "\"os_family\":\"linux\",\"target_version\":\"1.3.32\""},
  });
  // The windows capability fails the linux-only rule, and the linux one has a mismatched version.
  // Both give 403, and a repeat gives 401 because validation already spent the capability.
  for (const auto& b : bodies) {
    auto w = call(cfg(), b);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, "self-rescue selectors do not match signed target platform\n");
    EXPECT_EQ(call(cfg(), b).status, 401);  // consumed
  }
}

TEST_F(SelfRescueHandlerTest, AdmissionRefusalAndOutputTail) {
  auto bodies = sign({
      {capability("cap-busy", "linux", "9"), "\"os_family\":\"linux\",\"target_version\":\"9\""},
      {capability("cap-spent", "linux", "9"), "\"os_family\":\"linux\",\"target_version\":\"9\""},
      {capability("cap-long", "linux", "9"), "\"os_family\":\"linux\",\"target_version\":\"9\""},
  });
  // The test holds the admission itself, so the handler's request gets 429 with a 60 s retry.
  ASSERT_TRUE(beginSelfRescue().admitted);
  auto busy = call(cfg(), bodies[0]);
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(busy.body, "{\"error\":\"rescue already in progress\",\"ok\":false,\"retry_after_seconds\":60}\n");
  finishSelfRescue();

  // Reporting 3 attempts in the last 24 h makes admission refuse with a 3600 s retry.
  // installDefaultSlots restores the slot afterwards.
  slots().rescueAttemptsLast24hFn = []() -> Result<int> { return 3; };
  auto spent = call(cfg(), bodies[1]);
  EXPECT_EQ(spent.status, 429);
  EXPECT_EQ(spent.body, "{\"error\":\"24h rate limit reached\",\"ok\":false,\"retry_after_seconds\":3600}\n");
  installDefaultSlots();

  // This prints 5000 'a' and then "END", 5003 bytes in all. The last 4096 bytes are 4093 'a'
  // followed by "END".
  std::string script = "head -c 5000 /dev/zero | tr '\\0' a; printf END";
  TestController ctl([&](const RecordedRequest&) { return CannedReply{200, script, {}, false}; });
  auto w = call(cfg(ctl.baseURL()), bodies[2]);
  ASSERT_EQ(w.status, 200);
  EXPECT_NE(w.body.find("\"ok\":true,\"output_tail\":\"" + std::string(4093, 'a') + "END\""), std::string::npos);
}

TEST_F(SelfRescueHandlerTest, NoControllerURLIsReportedAsAFailedRun) {
  auto bodies = sign({{capability("cap-nourl", "linux", "9"), "\"os_family\":\"linux\",\"target_version\":\"9\""}});
  // With no controller URL the run fails, but the reply is still 200, carrying the error and
  // exit_code -1.
  auto w = call(cfg(), bodies[0]);
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.body.rfind("{\"error\":\"no controller URL configured to fetch a rescue script from\",\"exit_code\":-1,", 0),
            0u)
      << w.body;
}

}  // namespace
}  // namespace tb::rescue
