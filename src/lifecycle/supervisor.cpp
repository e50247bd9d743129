/*
 * Keeps the recovery HTTP server running for the life of the process. runRecoverServer waits for
 * config (waitForRecoverConfig retries with capped back-off) and starts the heartbeat once if a
 * server URL is set. It then loops over serveRecoverOnce, which serves on a thread and waits for
 * either that thread's result or cancellation. CancelContext ties the waits together: sleepFor and
 * waitUntil share one mutex and condition variable, so cancel() or notify() wakes any of them.
 */
#include "lifecycle/supervisor.h"

#include <future>
#include <memory>
#include <thread>

#include "base/log.h"
#include "base/task.h"
#include "base/text.h"
#include "config/version.h"
#include "http/http.h"
#include "peer_http/routes.h"
#include "rescue/heartbeat.h"

namespace tb::lifecycle {

using namespace std::chrono_literals;

void CancelContext::cancel() {
  {
    std::lock_guard lock(mu_);
    // The flag is set under the lock so that a waiter evaluating its predicate cannot miss it
    // before it blocks.
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool CancelContext::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool CancelContext::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for with a predicate returns that predicate's value: true if cancelled before or during
  // the wait, false on timeout.
  return cv_.wait_for(lock, d, [&] { return cancelled_; });
}

void CancelContext::waitUntil(const std::function<bool()>& ready) {
  std::unique_lock lock(mu_);
  // ready() runs with mu_ held, so it must not call cancelled() or anything else that locks mu_;
  // std::mutex is not recursive.
  cv_.wait(lock, [&] { return cancelled_ || ready(); });
}

void CancelContext::notify() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

std::optional<config::Config> waitForRecoverConfig(CancelContext& ctx) {
  auto delay = 1s;
  bool failedBefore = false, capLogged = false;
  for (;;) {
    auto cfg = config::loadConfig();
    if (cfg) {
      if (failedBefore) TB_LOG("[startup] recovery config became available; starting server");
      return *cfg;
    }
    failedBefore = true;
    // Logs every attempt while the delay grows and once at the 30 s cap, then stays silent: delays
    // 1, 2, 4, 8, 16, 30 are logged, later 30 s retries are not.
    if (delay < 30s || !capLogged) {
      TB_LOG("[startup] recovery config unavailable; retaining service and retrying in {}: {}",
             formatDuration(delay), cfg.error().what());
      if (delay == 30s) capLogged = true;
    }
    if (ctx.sleepFor(delay)) return std::nullopt;
    // The cap makes 16 s step to 30 s, not 32 s.
    delay = std::min<std::chrono::seconds>(delay * 2, 30s);
  }
}

Status serveRecoverOnce(CancelContext& ctx, const config::Config& cfg) {
  auto router = peer::SetupHardenedRoutes(cfg);
  std::string addr = BuildListenAddr(kListenPort);
  auto fd = bindWithOrphanKill(addr);
  if (!fd) return failWrap("listen " + addr, fd.error());

  auto server = std::make_shared<http::Server>(router, http::ServerOptions{});
  // One-slot result channel: the serving task never blocks on delivering it.
  auto result = std::make_shared<std::optional<Status>>();
  auto resultMu = std::make_shared<std::mutex>();
  // ctx is captured by reference; both return paths join this thread before the function returns,
  // so ctx outlives it.
  std::thread serving([&ctx, server, listenFd = *fd, result, resultMu] {
    Status st;
    try {
      st = server->serve(listenFd);
    } catch (const std::exception& e) {
      st = fail(std::string("http serve panic: ") + e.what());
    } catch (...) {
      st = fail("http serve panic: unknown failure");
    }
    {
      std::lock_guard lock(*resultMu);
      *result = std::move(st);
    }
    // Called after storing the result, so the waitUntil predicate below finds it set.
    ctx.notify();
  });
  ctx.waitUntil([&] {
    std::lock_guard lock(*resultMu);
    return result->has_value();
  });
  // waitUntil also returns on cancellation, so the result must be checked again.
  bool done;
  {
    std::lock_guard lock(*resultMu);
    done = result->has_value();
  }
  if (!done) {  // cancelled: graceful shutdown with a deadline, result ignored
    // shutdown makes serve() return; join then waits for the thread, and whatever it reported is
    // discarded.
    server->shutdown(15s);
    serving.join();
    return {};
  }
  serving.join();
  Status st = std::move(**result);
  // The closed-server error counts as a normal end and is reported as success.
  if (!st && st.error().what() == http::kServerClosed) return {};
  return st;
}

Status runRecoverServer(CancelContext& ctx) {
  auto cfg = waitForRecoverConfig(ctx);
  if (!cfg) return {};
  if (!cfg->ServerURL.empty()) {
    config::Config copy = *cfg;
    safeGo("heartbeat", [copy] { rescue::runHeartbeatLoop(copy); });
  } else {
    TB_LOG("[heartbeat] no server_url in config \xE2\x80\x94 heartbeat disabled");
  }
  auto delay = 1s;
  for (;;) {
    Status st = serveRecoverOnce(ctx, *cfg);
    if (ctx.cancelled()) return {};
    TB_LOG("[serve] recover server exited unexpectedly (will retry in {}): {}", formatDuration(delay),
           st ? std::string("<nil>") : st.error().what());
    if (ctx.sleepFor(delay)) return {};
    // Delays run 1, 2, 4, 8, 16, 32 s and stay at 32 s, since 32 is not under 30.
    if (delay < 30s) delay *= 2;
  }
}

}  // namespace tb::lifecycle
