// The layers every peer request passes, the per-address rate limiter, and the
// reply conventions shared by the peer endpoints.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "http/http.h"

namespace tb::peer {

// Fixed-window counter per client address, on the monotonic clock.
class ipRateLimiter {
 public:
  ipRateLimiter(int64_t limit, std::chrono::nanoseconds window) : limit_(limit), window_(window) {}
  // Records the request; true when it may proceed.
  bool Allow(const std::string& addr, MonoClock::time_point now = MonoClock::now());
  // Drops buckets whose window began more than twice the window ago.
  void Cleanup(MonoClock::time_point now = MonoClock::now());
  size_t size() const;

 private:
  struct rateBucket {
    int64_t count = 0;
    MonoClock::time_point windowStart;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, rateBucket> buckets_;
  int64_t limit_;
  std::chrono::nanoseconds window_;
};

ipRateLimiter& peerRateLimiter();       // 10 per 60 s
ipRateLimiter& siteRelayRateLimiter();  // 2400 per 60 s
// Cleans both limiters every 300 s for the life of the process. Idempotent.
void startRateLimiterSweeper();

// Host part of the connection's peer address, brackets removed; the whole text
// when it has no port.
std::string remoteIP(const http::Request& r);
std::string computeHMAC(std::string_view key, std::string_view message);
bool getHMACEnabled();

http::Handler withRecover(http::Handler next);
http::Handler validationMiddleware(http::Handler next);
http::Handler rateLimitMiddleware(http::Handler next);
http::Handler hmacAuthMiddleware(std::string key, http::Handler next);

// JSON reply: Content-Type application/json, the status, the encoded object and
// a newline.
void writeJSON(http::ResponseWriter& w, int status, std::string_view jsonObject);
// Plain-text error reply (message + newline) — http::error.
inline void writeError(http::ResponseWriter& w, std::string_view msg, int status) { http::error(w, msg, status); }

}  // namespace tb::peer
