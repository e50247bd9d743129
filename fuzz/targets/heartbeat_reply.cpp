// The controller's reply to a heartbeat, served by a loopback controller stand-in
// and read through the real client and heartbeat code.
#include <atomic>
#include <mutex>

#include "config/config.h"
#include "loopback.h"
#include "rescue/controller_client.h"
#include "rescue/heartbeat.h"

namespace {

// gMu guards gReply, which the fuzz thread writes and the server's handler reads on its own
// thread.
std::mutex gMu;
std::string gReply;
// Counts rescue starts; the hook checks each command before it is counted.
std::atomic<int> gCommands{0};

tb::fuzz::LoopbackServer& controller() {
  // Built once and never freed, so the server outlives every input. The hooks are installed in the
  // same step, before any heartbeat is sent.
  static auto* s = [] {
    auto r = std::make_shared<tb::http::Router>();
    r->handle("/api/recover/heartbeat", [](tb::http::ResponseWriter& w, tb::http::Request& req) {
      (void)req.readUpTo(1 << 16);
      std::string body;
      {
        std::lock_guard lock(gMu);
        body = gReply;
      }
      w.header().set("Content-Type", "application/json");
      w.writeHeader(200);
      (void)w.write(body);
    });
    auto& hooks = tb::rescue::heartbeatHooks();
    hooks.agentRunning = [] { return false; };
    // A fixed clock and an agent reported as not running make each result depend only on the reply
    // bytes.
    hooks.now = [] { return int64_t{1'700'000'000}; };
    hooks.startRescue = [](const tb::config::Config&, const tb::rescue::heartbeatResponse& cmd) {
      FUZZ_CHECK(cmd.Action == "self_rescue" && cmd.CommandID > 0);
      gCommands++;
    };
    return new tb::fuzz::LoopbackServer(r, tb::http::ServerOptions{});
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tb::config::Config cfg = [] {
    tb::config::Config c;
    c.APIKey = "fuzz-key";
    c.Hostname = "host-a";
    // Building cfg starts the loopback controller, so ServerURL can name its port.
    c.ServerURL = "http://127.0.0.1:" + std::to_string(controller().port());
    return c;
  }();
  static tb::rescue::Client client(tb::rescue::ClientOptions{std::chrono::milliseconds(5000), {}});
  {
    std::lock_guard lock(gMu);
    gReply.assign(reinterpret_cast<const char*>(data), size);
  }
  auto st = tb::rescue::sendHeartbeat(cfg, client, nullptr);
  // Whatever reply is served, sendHeartbeat must return a value rather than an error.
  FUZZ_CHECK(st.has_value());
  return 0;
}
