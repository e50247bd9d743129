/*
 * Tests the network recovery controller against a scripted clock, a scripted inspect that returns
 * one list before renewal and another after it, and a renew that records each alias and takes a
 * copy of the state file while it runs. Each test gets a fresh temporary directory whose install
 * subdirectory does not exist yet, so saving must create it. The cases cover the two-failure
 * threshold, the six-hour spacing, candidate selection, detail text, restore checks, loading
 * partial files, rename errors and the default wiring.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "netheal/network_recovery.h"

namespace tb::netheal {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// Converts RFC3339 text to a system-clock time point; the dereference assumes the text parses.
TimePoint at(const char* rfc3339) { return TimePoint(seconds(*parseRFC3339(rfc3339))); }

// Builds an interface with link up and DHCP enabled, so candidate selection depends only on the
// addresses.
networkInterfaceState itf(std::string alias, std::vector<std::string> ipv4, std::vector<std::string> gw = {}) {
  networkInterfaceState s;
  s.Alias = std::move(alias);
  s.LinkUp = true;
  s.DHCPEnabled = true;
  s.IPv4 = std::move(ipv4);
  s.Gateways = std::move(gw);
  return s;
}

// A global buffer, because the log sink is a plain function that cannot capture.
std::string captured;
void captureSink(std::string_view line) { captured.append(line); }

// A controller over a fresh temporary directory with scripted host operations.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/netheal-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    c.path = root + "/install/network-recovery-state.json";
    c.now = [this] { return clock; };
    c.inspect = [this]() -> Result<std::vector<networkInterfaceState>> {
      ++inspections;
      // The first call of an attempt, or every call when afterRenew is empty, returns before or
      // beforeError; later calls return afterRenew or afterError.
      if (inspections == 1 || afterRenew.empty()) {
        if (!beforeError.empty()) return fail(beforeError);
        return before;
      }
      if (!afterError.empty()) return fail(afterError);
      return afterRenew;
    };
    c.renew = [this](const std::string& alias) -> Status {
      renewed.push_back(alias);
      // A copy of the file taken while the renewal runs, to check what was saved before renewing.
      auto f = fs::readFile(c.path);
      fileDuringRenew = f ? *f : "<missing>";
      // By default renewal fails with renewError's message; tests reset it to reach the post-renew
      // inspection.
      if (renewError) return fail(*renewError);
      return {};
    };
  }
  void TearDown() override {
    // Resetting the sink here keeps a test that stops before restoring it from sending capture
    // into later tests.
    log::setSink(nullptr);
    std::filesystem::remove_all(root);
  }
  // One attempt's first inspection; later calls give afterRenew.
  std::shared_ptr<networkRecoveryEvidence> fail2() {
    // inspections is reset before each call so the scripted inspect treats the attempt's first
    // inspection as the before view; the first call normally stops at the failure threshold.
    inspections = 0;
    c.heartbeatFailed();
    inspections = 0;
    return c.heartbeatFailed();
  }
  std::string file() {
    auto f = fs::readFile(c.path);
    return f ? *f : "<missing>";
  }

  std::string root;
  networkRecoveryController c;
  // A fixed clock that tests move by hand to check spacing.
  TimePoint clock = at("2026-12-16T10:00:00Z");
  std::vector<networkInterfaceState> before = {itf("eth0", {"169.254.10.20/16"})};
  std::vector<networkInterfaceState> afterRenew;
  std::string beforeError, afterError;
  std::optional<std::string> renewError = std::string("DHCP self-heal is unsupported on this operating system");
  int inspections = 0;
  std::vector<std::string> renewed;
  std::string fileDuringRenew;
};

TEST_F(ControllerTest, SingleFailureThenSuccessDoesNothing) {
  // heartbeatSucceeded resets the count, so the next failure is again a first failure and nothing
  // is inspected or written.
  EXPECT_EQ(c.heartbeatFailed(), nullptr);
  c.heartbeatSucceeded();
  EXPECT_EQ(c.heartbeatFailed(), nullptr);
  EXPECT_EQ(inspections, 0);
  EXPECT_FALSE(fs::exists(c.path));
}

TEST_F(ControllerTest, SecondFailureAttemptsAndWritesTwice) {
  EXPECT_EQ(c.heartbeatFailed(), nullptr);
  auto ev = c.heartbeatFailed();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(renewed, std::vector<std::string>{"eth0"});
  // While the renewal runs the file already records a failed attempt.
  EXPECT_EQ(fileDuringRenew,
            R"({"last_attempt":"2026-12-16T10:00:00Z","pending":{"attempted_at":"2026-12-16T10:00:00Z",)"
            R"("interface":"eth0","before_ipv4":["169.254.10.20/16"],"result":"failed"}})");
  EXPECT_EQ(file(),
            R"({"last_attempt":"2026-12-16T10:00:00Z","pending":{"attempted_at":"2026-12-16T10:00:00Z",)"
            R"("interface":"eth0","before_ipv4":["169.254.10.20/16"],"result":"failed",)"
            R"("detail":"DHCP self-heal is unsupported on this operating system"}})");
  // Pointer equality shows the returned evidence is the very object kept in state.
  EXPECT_EQ(ev, c.state.Pending);  // the same object, not a copy
  EXPECT_FALSE(fs::exists(c.path + ".tmp"));

  struct stat st;
  ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
  // The file mode 0600 and the created directory's 0755 come from the arguments save passes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root + "/install").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ControllerTest, SixHourSpacing) {
  ASSERT_NE(fail2(), nullptr);
  // One second later the spacing still blocks; blocked calls return before inspecting.
  clock += seconds(1);
  EXPECT_EQ(c.heartbeatFailed(), nullptr);
  clock = at("2026-12-16T15:59:59Z");
  EXPECT_EQ(c.heartbeatFailed(), nullptr);
  EXPECT_EQ(renewed.size(), 1u);
  // Exactly six hours after the first attempt the gap is no longer below the spacing, so a second
  // renewal runs and LastAttempt moves forward.
  clock = at("2026-12-16T16:00:00Z");
  inspections = 0;
  auto ev = c.heartbeatFailed();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->AttemptedAt, "2026-12-16T16:00:00Z");
  EXPECT_EQ(c.state.LastAttempt, "2026-12-16T16:00:00Z");
  EXPECT_EQ(renewed.size(), 2u);
}

TEST_F(ControllerTest, LastAttemptFromFileAndGarbage) {
  // Unparseable text does not block.
  c.state.LastAttempt = "yesterday";
  EXPECT_NE(fail2(), nullptr);

  // One hour in the future blocks until six hours after that value.
  c.heartbeatSucceeded();
  // Set one hour ahead of the clock: the negative difference blocks, and the block lasts until six
  // hours after this value, not after the clock.
  c.state.LastAttempt = "2026-12-16T11:00:00Z";
  EXPECT_EQ(fail2(), nullptr);
  clock = at("2026-12-16T16:59:59Z");
  EXPECT_EQ(c.heartbeatFailed(), nullptr);
  clock = at("2026-12-16T17:00:00Z");
  inspections = 0;
  EXPECT_NE(c.heartbeatFailed(), nullptr);
  EXPECT_EQ(renewed.size(), 2u);
}

TEST_F(ControllerTest, NoSingleCandidateMeansNoAttempt) {
  // Two link-local interfaces give no single candidate; a routable-only list and an inspection
  // error below also give none.
  before = {itf("eth0", {"169.254.1.1/16"}), itf("eth1", {"169.254.2.2/16"})};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.heartbeatFailed(), nullptr);
  before = {itf("eth0", {"192.168.1.2/24"})};
  EXPECT_EQ(c.heartbeatFailed(), nullptr);
  beforeError = "inspection broke";
  EXPECT_EQ(c.heartbeatFailed(), nullptr);
  EXPECT_TRUE(renewed.empty());
  EXPECT_FALSE(fs::exists(c.path));
  EXPECT_TRUE(c.state.LastAttempt.empty());
  // Every call still counts a failure, six in all, while LastAttempt stays empty because no
  // attempt started.
  EXPECT_EQ(c.failures, 6);
}

TEST_F(ControllerTest, RenewalErrorTextBecomesDetail) {
  // White space at both ends is trimmed before the 512-byte cut, leaving exactly 512 of the 600
  // characters.
  renewError = std::string(" \n") + std::string(600, 'x') + "\n";
  auto ev = fail2();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Detail, std::string(512, 'x'));

  c.state = {};
  c.failures = 0;
  // White space alone trims to empty and the empty detail is left out of the file; the
  // not-restored text is not put in on this path.
  renewError = " \t\n ";
  ev = fail2();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Detail, "");
  EXPECT_EQ(ev->Result, "failed");
  EXPECT_EQ(file().find("detail"), std::string::npos) << file();
}

TEST_F(ControllerTest, RestoredWithCaseInsensitiveAliasMatch) {
  before = {itf("eth0", {"169.254.10.20/16"})};
  renewError.reset();
  // The first case-insensitive alias match is the upper-case entry with a routable address and a
  // gateway, so the link-local entry after it is never consulted; Interface keeps the alias from
  // before.
  afterRenew = {itf("wlan0", {"10.9.9.9/8"}, {"10.0.0.1"}), itf("ETH0", {"192.168.1.5/24"}, {"192.168.1.1"}),
                itf("eth0", {"169.254.10.20/16"})};
  auto ev = fail2();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Result, "restored");
  EXPECT_EQ(ev->Interface, "eth0");
  EXPECT_EQ(ev->AfterIPv4, std::vector<std::string>{"192.168.1.5/24"});
  EXPECT_EQ(ev->AfterGW, std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(evidenceJSON(*ev),
            R"({"attempted_at":"2026-12-16T10:00:00Z","interface":"eth0","before_ipv4":["169.254.10.20/16"],)"
            R"("after_ipv4":["192.168.1.5/24"],"after_gateways":["192.168.1.1"],"result":"restored",)"
            R"("detail":"DHCP lease renewed; routable IPv4 address and gateway restored"})");
  // The file is the state wrapper around exactly the evidence JSON.
  EXPECT_EQ(file(), R"({"last_attempt":"2026-12-16T10:00:00Z","pending":)" + evidenceJSON(*ev) + "}");
}

TEST_F(ControllerTest, RenewalWithoutRestoringAddressAndGateway) {
  renewError.reset();
  const char* kNotRestored = "DHCP renewal completed without restoring a routable address and gateway";

  // A routable address without a gateway is not a restore, and the empty gateway list is left out
  // of the JSON.
  afterRenew = {itf("eth0", {"192.168.1.5/24"})};  // routable, no gateway
  auto ev = fail2();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Result, "failed");
  EXPECT_EQ(ev->Detail, kNotRestored);
  EXPECT_EQ(evidenceJSON(*ev).find("after_gateways"), std::string::npos);
  EXPECT_NE(evidenceJSON(*ev).find(R"("after_ipv4":["192.168.1.5/24"])"), std::string::npos);

  c.state = {};
  c.failures = 0;
  // When the alias is absent after renewal, no after lists are filled.
  afterRenew = {itf("eth9", {"192.168.1.5/24"}, {"192.168.1.1"})};  // interface gone
  ev = fail2();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Detail, kNotRestored);
  EXPECT_TRUE(ev->AfterIPv4.empty());

  c.state = {};
  c.failures = 0;
  // afterRenew is still non-empty from the previous case, so the second inspection reaches
  // afterError; its trailing white space is trimmed from the prefixed detail.
  afterError = "query failed \n";
  ev = fail2();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Result, "failed");
  EXPECT_EQ(ev->Detail, "post-renew inspection: query failed");
}

TEST_F(ControllerTest, SuccessClearsPendingButKeepsLastAttempt) {
  ASSERT_NE(fail2(), nullptr);
  c.heartbeatSucceeded();
  EXPECT_EQ(c.failures, 0);
  EXPECT_EQ(c.state.Pending, nullptr);
  // Only last_attempt remains, so the spacing outlives the success.
  EXPECT_EQ(file(), R"({"last_attempt":"2026-12-16T10:00:00Z"})");

  // A restart reads the spacing back from the file.
  networkRecoveryController again = c;
  again.state = {};
  again.failures = 0;
  again.load();
  EXPECT_EQ(again.state.LastAttempt, "2026-12-16T10:00:00Z");
  again.heartbeatFailed();
  EXPECT_EQ(again.heartbeatFailed(), nullptr);
}

TEST_F(ControllerTest, LoadKeepsWhatDecodes) {
  ASSERT_TRUE(fs::makeDirs(root + "/install", 0755));
  auto loadFrom = [&](const std::string& text) {
    ASSERT_TRUE(fs::writeFileAtomic(c.path, text, 0600));
    c.state = {};
  c.failures = 0;
    c.load();
  };
  // The key case differs from the written keys, an unknown key is present and after_ipv4 has the
  // wrong type; the checks show the other fields still load.
  loadFrom(R"({"LAST_ATTEMPT":"2026-01-01T00:00:00Z","pending":{"Interface":"eth0","before_ipv4":["169.254.1.1"],)"
           R"("result":"failed","after_ipv4":7},"extra":1})");
  EXPECT_EQ(c.state.LastAttempt, "2026-01-01T00:00:00Z");
  ASSERT_NE(c.state.Pending, nullptr);
  EXPECT_EQ(c.state.Pending->Interface, "eth0");
  EXPECT_EQ(c.state.Pending->Result, "failed");

  // A last_attempt of the wrong type stays empty while pending still decodes.
  loadFrom(R"({"last_attempt":5,"pending":{"interface":"eth1"}})");
  EXPECT_EQ(c.state.LastAttempt, "");
  ASSERT_NE(c.state.Pending, nullptr);
  EXPECT_EQ(c.state.Pending->Interface, "eth1");

  // Empty, truncated, non-object, null and trailing-junk inputs each leave the state empty.
  for (const char* bad : {"", "{", "[]", "null", R"({"last_attempt":"x"} junk)"}) {
    loadFrom(bad);
    EXPECT_EQ(c.state.LastAttempt, "") << bad;
    EXPECT_EQ(c.state.Pending, nullptr) << bad;
  }
  std::filesystem::remove(c.path);
  // With no file, load changes nothing, so Pending stays as the last load left it.
  c.load();
  EXPECT_EQ(c.state.Pending, nullptr);
}

TEST_F(ControllerTest, RenameFailureIsReportedWithoutPrefix) {
  // A non-empty directory in the file's place makes the rename fail.
  ASSERT_TRUE(fs::makeDirs(c.path + "/blocker", 0755));
  captured.clear();
  // The captured text must begin with save's own message, so nothing is added in front of it.
  log::setSink(captureSink);
  c.state.LastAttempt = "2026-12-16T10:00:00Z";
  c.save();
  log::setSink(nullptr);
  EXPECT_TRUE(startsWith(captured, "network recovery state: rename " + c.path + ".tmp " + c.path + ": "))
      << captured;
  EXPECT_TRUE(endsWith(captured, "\n"));
  // The temporary file is gone even though the rename failed.
  EXPECT_FALSE(fs::exists(c.path + ".tmp"));
}

TEST_F(ControllerTest, DefaultsReadInstallDirAndNeverAttempt) {
  const char* old = std::getenv("TB_INSTALL_DIR");
  std::string saved = old ? old : "";
  ::setenv("TB_INSTALL_DIR", root.c_str(), 1);
  ASSERT_TRUE(fs::writeFileAtomic(root + "/network-recovery-state.json",
                                  R"({"pending":{"interface":"eth0","result":"failed"}})", 0600));
  auto d = newNetworkRecoveryController();
  if (old) ::setenv("TB_INSTALL_DIR", saved.c_str(), 1);
  else ::unsetenv("TB_INSTALL_DIR");

  EXPECT_EQ(d->path, root + "/network-recovery-state.json");
  ASSERT_NE(d->state.Pending, nullptr);  // sent with the next heartbeat
  // With the platform operations no failure leads to an attempt, so the loaded pending evidence
  // stays until a success.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d->heartbeatFailed(), nullptr);
  EXPECT_NE(d->state.Pending, nullptr);
  d->heartbeatSucceeded();
  EXPECT_EQ(d->state.Pending, nullptr);
  // With no LastAttempt and nothing pending, the file holds an empty object.
  EXPECT_EQ(*fs::readFile(d->path), "{}");
}

}  // namespace
}  // namespace tb::netheal
