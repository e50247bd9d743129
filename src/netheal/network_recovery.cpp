/*
 * Decides when repeated heartbeat failures justify renewing the DHCP lease on one link-local
 * interface, runs that renewal through injected clock, inspect and renew functions, and keeps
 * evidence of it in a JSON state file. heartbeatFailed counts failures, applies the six-hour
 * spacing from state.LastAttempt, saves the state before and after the renewal, and returns the
 * same evidence object it stores as state.Pending. heartbeatSucceeded resets the count and drops
 * the pending evidence. load and save move the state between memory and the file, which
 * newNetworkRecoveryController reads once when it builds the controller.
 */
#include "netheal/network_recovery.h"

#include <string_view>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "config/config.h"

namespace tb::netheal {
namespace {

// Minimum gap between attempts, measured from the LastAttempt timestamp; a timestamp that does not
// parse imposes no gap.
constexpr auto kAttemptSpacing = std::chrono::hours(6);
constexpr size_t kMaxDetail = 512;
constexpr const char* kStateFile = "network-recovery-state.json";
constexpr const char* kRestored = "DHCP lease renewed; routable IPv4 address and gateway restored";
constexpr const char* kNotRestored = "DHCP renewal completed without restoring a routable address and gateway";

// Trimmed of white space, then cut to its first 512 bytes.
std::string detailText(std::string_view s) {
  // Trimming comes before the cut, so surrounding white space does not use up the 512-byte budget;
  // a message of only white space becomes empty, which later leaves out the detail key.
  s = trimSpace(s);
  if (s.size() > kMaxDetail) s = s.substr(0, kMaxDetail);
  return std::string(s);
}

void writeEvidence(json::Writer& w, const networkRecoveryEvidence& e) {
  w.beginObject();
  w.key("attempted_at").value(e.AttemptedAt);
  w.key("interface").value(e.Interface);
  // before_ipv4 is always written, even when empty, while the after lists and detail are left out
  // when empty.
  w.key("before_ipv4").stringList(e.BeforeIPv4);
  if (!e.AfterIPv4.empty()) w.key("after_ipv4").stringList(e.AfterIPv4);
  if (!e.AfterGW.empty()) w.key("after_gateways").stringList(e.AfterGW);
  w.key("result").value(e.Result);
  if (!e.Detail.empty()) w.key("detail").value(e.Detail);
  w.endObject();
}

// The fields hold pointers into e, so e must stay alive while they are used for decoding.
std::vector<json::Field> evidenceFields(networkRecoveryEvidence& e) {
  return {
      json::field("attempted_at", &e.AttemptedAt),   json::field("interface", &e.Interface),
      json::field("before_ipv4", &e.BeforeIPv4),     json::field("after_ipv4", &e.AfterIPv4),
      json::field("after_gateways", &e.AfterGW),     json::field("result", &e.Result),
      json::field("detail", &e.Detail),
  };
}

}  // namespace

std::string evidenceJSON(const networkRecoveryEvidence& e) {
  json::Writer w;
  writeEvidence(w, e);
  return w.take();
}

std::string stateJSON(const networkRecoveryState& s) {
  json::Writer w;
  w.beginObject();
  if (!s.LastAttempt.empty()) w.key("last_attempt").value(s.LastAttempt);
  if (s.Pending) {
    w.key("pending");
    writeEvidence(w, *s.Pending);
  }
  w.endObject();
  return w.take();
}

std::shared_ptr<networkRecoveryEvidence> networkRecoveryController::heartbeatFailed() {
  ++failures;
  // The first failure after a start or a success never acts; every later failure, until
  // heartbeatSucceeded resets the count, goes on to the checks below.
  if (failures < 2) return nullptr;

  const auto current = now();
  if (auto last = parseRFC3339(state.LastAttempt)) {
    const auto lastTime = std::chrono::system_clock::time_point(std::chrono::seconds(*last));
    // A LastAttempt in the future gives a negative difference, which also blocks. Example: last
    // attempt at 10:00:00 and now at 15:59:59 is under six hours, so null is returned; at 16:00:00
    // the difference equals six hours and the attempt proceeds.
    if (current - lastTime < kAttemptSpacing) return nullptr;
  }

  auto before = inspect();
  if (!before) return nullptr;
  auto candidates = apipaDHCPCandidates(*before);
  // Zero candidates or several candidates mean no attempt and no change to the state.
  if (candidates.size() != 1) return nullptr;
  const networkInterfaceState& cand = candidates.front();

  auto ev = std::make_shared<networkRecoveryEvidence>();
  ev->AttemptedAt = formatRFC3339UTC(
      std::chrono::floor<std::chrono::seconds>(current.time_since_epoch()).count());
  ev->Interface = cand.Alias;
  ev->BeforeIPv4 = cand.IPv4;
  // Starts as failed; only the restored branch below changes it.
  ev->Result = "failed";

  // Recorded before the renewal runs, so a crash during it still counts as an
  // attempt for the spacing.
  state.LastAttempt = ev->AttemptedAt;
  state.Pending = ev;
  save();

  // Each branch fills Detail; a renewal error or a post-renew inspection error keeps Result
  // failed.
  if (auto st = renew(cand.Alias); !st) {
    ev->Detail = detailText(st.error().message);
  } else if (auto after = inspect(); !after) {
    ev->Detail = detailText("post-renew inspection: " + after.error().message);
  } else {
    for (const auto& itf : *after) {
      // Matches the alias without regard to case and uses only the first match, so a later entry
      // with the same alias is never looked at.
      if (!equalFold(itf.Alias, cand.Alias)) continue;
      ev->AfterIPv4 = itf.IPv4;
      ev->AfterGW = itf.Gateways;
      if (hasRoutableIPv4(itf.IPv4) && !itf.Gateways.empty()) {
        ev->Result = "restored";
        ev->Detail = kRestored;
      }
      break;
    }
    // Reached only when renewal and inspection succeeded but no restore was recorded, including
    // when the alias no longer appears.
    if (ev->Detail.empty()) ev->Detail = kNotRestored;
  }
  // The second save replaces the failed record without detail by the final outcome.
  save();
  return ev;
}

void networkRecoveryController::heartbeatSucceeded() {
  failures = 0;
  // Saving only when evidence was pending means a success with nothing pending writes no file.
  if (state.Pending) {
    state.Pending.reset();
    save();
  }
}

void networkRecoveryController::load() {
  auto data = fs::readFile(path);
  // A missing or unreadable file leaves the state as it was.
  if (!data) return;
  auto pending = json::field("pending", [this](const json::Value& v) -> Status {
    if (v.kind != json::Kind::Object) return fail("pending: not an object");
    auto ev = std::make_shared<networkRecoveryEvidence>();
    auto st = json::decodeObject(v, evidenceFields(*ev));
    // Assigned even when decoding the object fails, so partly decoded evidence is kept.
    state.Pending = std::move(ev);  // keeps what could be decoded
    return st;
  });
  // Decoding errors are ignored: the state keeps whatever fields were filled.
  (void)json::decode(*data, {json::field("last_attempt", &state.LastAttempt), pending});
}

void networkRecoveryController::save() {
  const std::string data = stateJSON(state);
  // If the parent directory cannot be made, the write is skipped silently and only the in-memory
  // state holds the change.
  if (!fs::makeDirs(path::dir(path), 0755)) return;
  // Written through a temporary file that is then renamed into place, with the file mode 0600.
  auto st = fs::writeFileAtomic(path, data, 0600);
  // Only a failed rename is reported; the temporary file is already removed.
  if (!st && startsWith(st.error().message, "rename ")) {
    log::writeRaw("network recovery state: " + st.error().message + "\n");
  }
}

std::unique_ptr<networkRecoveryController> newNetworkRecoveryController() {
  auto c = std::make_unique<networkRecoveryController>();
  c->failures = 0;
  c->now = [] { return std::chrono::system_clock::now(); };
  c->inspect = inspectNetworkInterfaces;
  c->renew = renewDHCPLease;
  c->path = path::join({config::installDirFromConfig(), kStateFile});
  // load runs after path is set because it reads from path.
  c->load();
  return c;
}

}  // namespace tb::netheal
