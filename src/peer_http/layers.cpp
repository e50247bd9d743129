/*
 * Implements the layers around peer handlers: rate limiting per address in fixed windows with a
 * background sweeper, recovery from exceptions, POST content-type and body-size checks, and HMAC
 * checks over method, path and timestamp. Each middleware wraps the next handler and either
 * answers with an error or calls it. writeJSON is the shared reply helper and adds a newline after
 * the object.
 */
#include "peer_http/layers.h"

#include <cstdlib>
#include <exception>
#include <thread>

#include "base/crypto.h"
#include "base/log.h"
#include "base/net.h"
#include "base/text.h"

namespace tb::peer {

bool ipRateLimiter::Allow(const std::string& addr, MonoClock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(addr);
  // A bucket restarts only when strictly more than one window has passed; at exactly one window
  // the old count still applies.
  if (it == buckets_.end() || now - it->second.windowStart > window_) {
    buckets_.insert_or_assign(addr, rateBucket{1, now});
    return true;
  }
  // Refused requests still raise the count, so with a limit of 10 the eleventh and later calls in
  // a window are refused until the window expires.
  it->second.count++;
  return it->second.count <= limit_;
}

void ipRateLimiter::Cleanup(MonoClock::time_point now) {
  std::lock_guard lock(mu_);
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    // Buckets up to twice the window old survive; older ones are removed.
    if (now - it->second.windowStart > 2 * window_) it = buckets_.erase(it);
    else ++it;
  }
}

size_t ipRateLimiter::size() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

ipRateLimiter& peerRateLimiter() {
  // A function-local static is initialised once, thread-safely, on first use.
  static ipRateLimiter l(10, std::chrono::seconds(60));
  return l;
}

ipRateLimiter& siteRelayRateLimiter() {
  static ipRateLimiter l(2400, std::chrono::seconds(60));
  return l;
}

void startRateLimiterSweeper() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      // Sleeping until an absolute time keeps the 300-second period from drifting by the time each
      // cleanup takes.
      auto next = MonoClock::now();
      for (;;) {
        next += std::chrono::seconds(300);
        std::this_thread::sleep_until(next);
        peerRateLimiter().Cleanup();
        siteRelayRateLimiter().Cleanup();
      }
    }).detach();
  });
}

std::string remoteIP(const http::Request& r) {
  // When the address has no port, the text is returned unchanged.
  if (auto hp = net::splitHostPort(r.remoteAddr)) return hp->first;
  return r.remoteAddr;
}

std::string computeHMAC(std::string_view key, std::string_view message) { return crypto::hmacHex(key, message); }

bool getHMACEnabled() {
  const char* v = std::getenv("TB_RECOVER_HMAC_ENABLED");
  if (!v) return false;
  // Only an exact "true" or "1" after lower-casing turns it on; any surrounding white space turns
  // it off.
  std::string s = toLowerUnicode(v);
  return s == "true" || s == "1";
}

http::Handler withRecover(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::string what;
    try {
      next(w, r);
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown failure";
    }
    // Method, path and message are escaped before logging.
    TB_LOG("[panic] handler {} {} recovered: {}", log::escape(r.method), log::escape(r.path), log::escape(what));
    // Writing the 500 may itself throw; that exception is swallowed so this layer never throws.
    try {
      http::error(w, "internal error", 500);
    } catch (...) {
    }
  };
}

http::Handler validationMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "POST") {
      std::string ct = r.header.get("Content-Type");
      // An empty Content-Type passes; only a non-JSON value on POST is refused.
      if (!ct.empty() && !startsWith(ct, "application/json")) {
        http::error(w, "content-type must be application/json", 415);
        return;
      }
    }
    // The 64 KiB body limit holds for every method.
    r.limitBody(65536);
    next(w, r);
  };
}

http::Handler rateLimitMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::string ip = remoteIP(r);
    if (peerRateLimiter().Allow(ip)) {
      next(w, r);
      return;
    }
    // The 10 req/min in the text matches peerRateLimiter's limit.
    TB_LOG("[ratelimit] {} exceeded 10 req/min on {}", log::escape(ip), log::escape(r.path));
    w.header().set("Content-Type", "application/json");
    // This 429 body is written without the trailing newline that writeJSON adds.
    w.writeHeader(429);
    (void)w.write(R"({"ok":false,"error":"rate limit exceeded","retry_after_seconds":60})");
  };
}

http::Handler hmacAuthMiddleware(std::string key, http::Handler next) {
  return [key = std::move(key), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::string ts = r.header.get("X-TB-Timestamp");
    std::string sig = r.header.get("X-TB-Signature");
    if (ts.empty() || sig.empty()) {
      http::error(w, "missing authentication headers", 401);
      return;
    }
    auto t = parseInt64(ts);
    if (!t) {
      http::error(w, "invalid timestamp", 400);
      return;
    }
    // A hostile timestamp must not overflow the difference.
    int64_t d = 0;
    // Timestamps more than 300 s ahead or behind are rejected, and a difference that would
    // overflow counts as expired.
    if (__builtin_sub_overflow(unixNow(), *t, &d) || d < -300 || d > 300) {
      http::error(w, "request expired", 401);
      return;
    }
    // The timestamp is signed exactly as sent, not as the parsed number, so a signer must use the
    // same text.
    std::string expected = computeHMAC(key, r.method + ":" + r.path + ":" + ts);
    // The signatures are compared in constant time.
    if (!crypto::constantTimeEqual(sig, expected)) {
      TB_LOG("[auth] HMAC mismatch from {} for {} {}", log::escape(r.remoteAddr), log::escape(r.method),
             log::escape(r.path));
      http::error(w, "unauthorized", 401);
      return;
    }
    next(w, r);
  };
}

void writeJSON(http::ResponseWriter& w, int status, std::string_view jsonObject) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  std::string body(jsonObject);
  body += '\n';
  (void)w.write(body);
}

}  // namespace tb::peer
