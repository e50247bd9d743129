// Single-use recovery capabilities: a ledger of claimed identifiers with their
// expiries, kept in a JSON file beside config.json and in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tb::authz {

// Records id as used. True when it was free and is now recorded (file written
// durably, then the in-memory table updated); false when it was seen before or
// the ledger could not be read, decoded or written. Claims are serialised by
// one process-wide lock; now is the time of the validation, not re-read here.
bool claimRecoveryCapability(const std::string& id, int64_t expiry, std::chrono::system_clock::time_point now);

// installDir/recovery-capability-replay.json.
std::string defaultRecoveryReplayPath();
// Stores the default ledger path operation in tb::slots().
void installDefaultSlots();

// Empties the in-memory table, as a restart would.
void resetLedgerForTest();

}  // namespace tb::authz
