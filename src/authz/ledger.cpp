#include "authz/ledger.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "config/config.h"
#include "config/slots.h"

namespace tb::authz {
namespace {

using Table = std::map<std::string, int64_t>;  // byte-ordered, as written

std::mutex& ledgerMu() {
  static std::mutex mu;
  return mu;
}
// Identifiers this process has claimed; never loaded from the file.
std::unordered_map<std::string, int64_t>& memTable() {
  static std::unordered_map<std::string, int64_t> t;
  return t;
}

// The file content as identifier -> expiry. A null document counts as an empty
// ledger (nothing writes one; refusing every capability over it helps no one).
std::optional<Table> decodeLedger(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  Table t;
  if (v->kind == json::Kind::Null) return t;
  if (v->kind != json::Kind::Object) return std::nullopt;
  for (const auto& [k, val] : v->members) {
    if (val.kind == json::Kind::Null) {
      t[k] = 0;  // a null member decodes to the zero expiry and is pruned
      continue;
    }
    if (val.kind != json::Kind::Int) return std::nullopt;
    t[k] = val.i;
  }
  return t;
}

std::string encodeLedger(const Table& t) {
  json::Writer w;
  w.beginObject();
  for (const auto& [k, v] : t) w.key(k).value(v);
  w.endObject();
  return w.take();
}

bool claimLocked(const std::string& id, int64_t expiry, int64_t now) {
  const std::string ledgerPath = slots().recoveryReplayPathFn();

  Table file;
  auto content = fs::readFile(ledgerPath);
  if (!content) {
    if (content.error().sysErrno != ENOENT) return false;
  } else {
    auto t = decodeLedger(*content);
    if (!t) return false;
    file = std::move(*t);
  }

  std::erase_if(file, [now](const auto& e) { return e.second < now; });
  auto& mem = memTable();
  std::erase_if(mem, [now](const auto& e) { return e.second < now; });

  if (mem.contains(id) || file.contains(id)) return false;
  file[id] = expiry;

  const std::string data = encodeLedger(file);
  if (!fs::makeDirs(path::dir(ledgerPath), 0700)) return false;
  if (!fs::writeFileAtomic(ledgerPath, data, 0600)) return false;

  mem[id] = expiry;
  return true;
}

}  // namespace

bool claimRecoveryCapability(const std::string& id, int64_t expiry, std::chrono::system_clock::time_point now) {
  const int64_t nowUnix = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  std::lock_guard lock(ledgerMu());
  try {
    return claimLocked(id, expiry, nowUnix);
  } catch (...) {
    return false;  // fail closed
  }
}

std::string defaultRecoveryReplayPath() {
  return path::join({config::installDirFromConfig(), "recovery-capability-replay.json"});
}

void installDefaultSlots() { slots().recoveryReplayPathFn = defaultRecoveryReplayPath; }

void resetLedgerForTest() {
  std::lock_guard lock(ledgerMu());
  memTable().clear();
}

}  // namespace tb::authz
