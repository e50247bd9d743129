// The supervisor: waits for config.json, starts the heartbeat once, and keeps the
// peer HTTP server alive for the life of the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace tb::lifecycle {

// A cancellation signal with waits that end early when it fires. The service
// never cancels it; tests do.
class CancelContext {
 public:
  void cancel();
  bool cancelled() const;
  // Waits for d, or until cancelled (true) — whichever comes first.
  bool sleepFor(std::chrono::milliseconds d);
  // Waits until ready() or cancellation; ready() is re-checked after notify().
  void waitUntil(const std::function<bool()>& ready);
  void notify();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

// Returns only after cancellation, with no error.
Status runRecoverServer(CancelContext& ctx);
// Returns the loaded record, or nothing once cancelled. Never an error.
std::optional<config::Config> waitForRecoverConfig(CancelContext& ctx);
// One server lifetime.
Status serveRecoverOnce(CancelContext& ctx, const config::Config& cfg);

// Listener binding and orphan reclaim.
std::string BuildListenAddr(int port);
std::string getBindInterface();
std::string bindInterface(const std::string& name);
Result<int> bindWithOrphanKill(const std::string& address);
std::vector<int64_t> killOrphanRecovers();

}  // namespace tb::lifecycle
