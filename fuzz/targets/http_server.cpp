// Raw bytes sent to the HTTP server core over loopback: request line, headers,
// chunked and fixed bodies, 100-continue, keep-alive pipelining, and the router's
// clean-path and subtree redirects. The server must answer or close, never crash.
#include "loopback.h"

namespace {

std::shared_ptr<const tb::http::Router> makeRouter() {
  auto r = std::make_shared<tb::http::Router>();
  // Echoes what the server parsed, body included (capped like the peer routes).
  r->handle("/echo", [](tb::http::ResponseWriter& w, tb::http::Request& req) {
    req.limitBody(64 << 10);
    auto body = req.readUpTo(1 << 20);
    if (!body) return tb::http::error(w, body.error().message, 400);
    w.header().set("Content-Type", "text/plain");
    std::string out = req.method + " " + req.path + "?" + req.rawQuery + "\n";
    for (const auto& [k, v] : req.header.all()) out += k + ": " + v + "\n";
    out += *body;
    (void)w.write(out);
  });
  // A subtree whose replies are streamed in pieces.
  r->handle("/files/", [](tb::http::ResponseWriter& w, tb::http::Request& req) {
    w.writeHeader(200);
    for (int i = 0; i < 3; i++) (void)w.write(req.path);
  });
  r->handle("/empty", [](tb::http::ResponseWriter& w, tb::http::Request&) { w.writeHeader(204); });
  return r;
}

tb::fuzz::LoopbackServer& server() {
  static auto* s = [] {
    tb::http::ServerOptions opts;
    opts.readTimeout = std::chrono::milliseconds(300);
    opts.writeTimeout = std::chrono::milliseconds(1000);
    return new tb::fuzz::LoopbackServer(makeRouter(), opts);
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int port = server().port();
  // Whatever was sent, what comes back is nothing or HTTP replies.
  const std::string reply = tb::fuzz::exchange(port, tb::fuzz::asText(data, size), std::chrono::milliseconds(800));
  FUZZ_CHECK(reply.empty() || reply.rfind("HTTP/1.", 0) == 0);
  // The server is still there for the next client.
  const std::string ok = tb::fuzz::exchange(port, "GET /echo HTTP/1.0\r\n\r\n", std::chrono::milliseconds(2000));
  FUZZ_CHECK(ok.rfind("HTTP/1.", 0) == 0);
  return 0;
}
