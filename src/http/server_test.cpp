/*
 * Tests the HTTP server end to end over loopback. Each ServerTest case registers handlers on a
 * fresh router, and start() binds an ephemeral port and runs serve() on an async task. Client
 * writes exact bytes and frames each reply by Content-Length, by the chunked terminator, by a
 * bodiless status or by connection close, so pipelined replies can be read one at a time from one
 * buffer. TearDown closes the server and requires serve() to end with the closed-server error, so
 * every case must leave the server able to stop. The Listen case calls listenTCP and boundPort
 * directly, with no server.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <regex>
#include <thread>

#include "http/http.h"

namespace tb::http {
namespace {

using namespace std::chrono_literals;

// Each Date value becomes X so that whole replies can be compared byte for byte whatever the clock
// says.
std::string withoutDate(std::string s) { return std::regex_replace(s, std::regex("Date: [^\r]*\r\n"), "Date: X\r\n"); }

// A raw loopback client: what goes on the wire is exactly what the test says.
class Client {
 public:
  // A failed connect only records a test failure. Later sends on the unconnected descriptor then
  // return false instead of aborting the test.
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  }
  ~Client() { ::close(fd_); }

  // Loops because send may accept fewer bytes than given. MSG_NOSIGNAL turns a peer that has
  // already closed into an error return instead of SIGPIPE, which matters when the server stops
  // reading half-way.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads one byte-exact reply (headers + framed body); "" on EOF/time-out.
  std::string reply(bool head = false) {
    size_t end;
    // Buffers until the blank line that ends the headers. If the peer goes quiet or closes first,
    // whatever arrived is returned so the failing assertion shows it.
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return take(in_.size());
    // HEAD replies advertise framing for a body that never comes, so reading past the headers
    // would either swallow the next pipelined reply or wait out the poll timeout.
    if (head) return take(end + 4);
    std::string header = in_.substr(0, end + 4);
    std::smatch m;
    if (std::regex_search(header, m, std::regex("\r\nContent-Length: (\\d+)\r\n"))) {
      // For the first /echo reply, want is the header length plus 7. The second pipelined reply
      // stays in in_ for the next call.
      size_t want = end + 4 + std::stoul(m[1]);
      while (in_.size() < want)
        if (!fill()) break;
      return take(want);
    }
    if (header.find("Transfer-Encoding: chunked") != std::string::npos) {
      // The search starts at end, so the terminator must lie past the headers. The +7 below takes
      // everything from the CRLF that closes the last data chunk through the empty trailer.
      while (in_.find("\r\n0\r\n\r\n", end) == std::string::npos)
        if (!fill()) return take(in_.size());
      return take(in_.find("\r\n0\r\n\r\n", end) + 7);
    }
    // Interim 100 replies and 204 and 304 replies never carry a body, so they end at the header
    // block.
    if (header.find(" 100 Continue") != std::string::npos || header.find("HTTP/1.1 304") == 0 ||
        header.find("HTTP/1.1 204") == 0)
      return take(end + 4);
    // With no length and no chunking, the body runs until the server closes. fill() also stops
    // after 5 s of silence.
    while (fill()) {
    }
    return take(in_.size());  // close-delimited
  }
  // True when the server closed the connection (EOF or reset) in time.
  bool closed() {
    // eof_ becomes true only when recv reports close or reset. A 5-second silence ends the loop
    // with eof_ still false, so a connection left open reads as not closed.
    while (fill()) {
    }
    return eof_;
  }

 private:
  bool fill() {
    // Every wait in reply() and closed() is bounded here. A 5000 ms timeout or a poll error
    // returns false without marking EOF.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char buf[65536];
    // A result of 0 (orderly close) and a negative result (for example a reset) are both recorded
    // as EOF.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Drops the returned bytes from the buffer so the next reply() starts at the following response.
  std::string take(size_t n) {
    std::string out = in_.substr(0, n);
    in_.erase(0, n);
    return out;
  }
  int fd_;
  std::string in_;
  bool eof_ = false;
};

// Returns an empty string when no header end arrived, for example when reply() gave back partial
// data after a timeout.
std::string body(const std::string& reply) {
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free port, which boundPort reads back. serve() runs on its own
  // task so the test thread can act as the client. A failed ASSERT here only leaves start(), with
  // server_ still unset.
  void start(ServerOptions opts = {}) {
    auto fd = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(fd) << fd.error().message;
    port_ = boundPort(*fd);
    server_ = std::make_unique<Server>(router_, opts);
    served_ = std::async(std::launch::async, [this, fd = *fd] { return server_->serve(fd); });
  }
  // Runs only if start() made a server. close() makes serve() return, and get() waits for the task
  // and yields its Status, which must be the closed-server error.
  void TearDown() override {
    if (server_) {
      server_->close();
      auto st = served_.get();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, kServerClosed);
    }
  }
  // Each test registers its routes on this router before start() hands it to the server.
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::unique_ptr<Server> server_;
  std::future<Status> served_;
  int port_ = 0;
};

TEST_F(ServerTest, KeepAlivePipeliningAndClose) {
  router_->handle("/echo", [](ResponseWriter& w, Request& r) { (void)w.write(r.method + " " + r.rawQuery); });
  start();
  Client c(port_);
  // Two requests in one segment are answered in order on one connection.
  c.send("GET /echo?one HTTP/1.1\r\nHost: x\r\n\r\nGET /echo?two HTTP/1.1\r\nHost: x\r\n\r\n");
  // Content-Length is 7 for "GET one": the method, a space, and the raw query without its question
  // mark.
  EXPECT_EQ(withoutDate(c.reply()),
            "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 7\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nGET one");
  EXPECT_EQ(body(c.reply()), "GET two");
  c.send("GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  // The unmatched path gets a 19-byte body, "404 page not found" plus a newline, with a header
  // order unlike the handler replies.
  EXPECT_EQ(withoutDate(c.reply()),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Date: X\r\nContent-Length: 19\r\n\r\n404 page not found\n");
  // Asking for close on a request makes the reply carry Connection: close, and the socket must
  // then reach EOF.
  c.send("GET /echo?three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string last = c.reply();
  EXPECT_NE(last.find("\r\nConnection: close\r\n"), std::string::npos) << last;
  EXPECT_TRUE(c.closed());
}

TEST_F(ServerTest, Http10) {
  router_->handle("/", [](ResponseWriter& w, Request&) { (void)w.write("hi"); });
  start();
  {
    Client c(port_);
    c.send("GET / HTTP/1.0\r\n\r\n");
    // A bare HTTP/1.0 request gets an HTTP/1.0 status line, and the connection ends after this one
    // reply.
    EXPECT_EQ(withoutDate(c.reply()),
              "HTTP/1.0 200 OK\r\nDate: X\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhi");
    EXPECT_TRUE(c.closed());
  }
  Client c(port_);
  // With keep-alive an HTTP/1.0 client keeps its connection: the reply names keep-alive and a
  // second request on the same socket is served.
  c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_NE(c.reply().find("\r\nConnection: keep-alive\r\n"), std::string::npos);
  c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(body(c.reply()), "hi");
}

TEST_F(ServerTest, BodyOverCapFailsReadAndClosesAfterReply) {
  std::promise<std::string> readError;
  router_->handle("/up", [&](ResponseWriter& w, Request& r) {
    // The cap is 65536 bytes while the client sends 71680 (70 << 10), so readUpTo fails even
    // though its own 1 MiB limit is larger.
    r.limitBody(64 << 10);
    auto b = r.readUpTo(1 << 20);
    readError.set_value(b ? "" : b.error().message);
    error(w, "too large", 413);
  });
  start();
  Client c(port_);
  c.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 71680\r\n\r\n" + std::string(70 << 10, 'z'));
  std::string reply = c.reply();
  // The promise carries the handler's read error back to the test thread. get() blocks until the
  // handler has run.
  EXPECT_EQ(readError.get_future().get(), "http: request body too large");
  EXPECT_EQ(reply.substr(0, 37), "HTTP/1.1 413 Request Entity Too Large");
  // The rest of the oversized body is never read, and the reply must announce Connection: close
  // before the socket closes.
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(c.closed());
}

TEST_F(ServerTest, BlockedHandlerDelaysNoOne) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  router_->handle("/slow", [&](ResponseWriter& w, Request&) {
    released.wait();
    (void)w.write("slow");
  });
  router_->handle("/fast", [](ResponseWriter& w, Request&) { (void)w.write("fast"); });
  start();
  Client slow(port_), fast(port_);
  slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  fast.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body(fast.reply()), "fast");  // would time out if it queued behind /slow
  // Release comes only after the fast reply has arrived. Had the two connections been served one
  // after the other, fast.reply() would have hit the 5 s poll limit and returned an empty string.
  release.set_value();
  EXPECT_EQ(body(slow.reply()), "slow");
}

TEST_F(ServerTest, ChunkedAndContinueBodiesArriveWhole) {
  router_->handle("/echo", [](ResponseWriter& w, Request& r) {
    auto b = r.readUpTo(1 << 20);
    (void)w.write(b ? "got " + *b : "error " + b.error().message);
  });
  router_->handle("/ignore", [](ResponseWriter& w, Request&) { (void)w.write("no"); });
  start();
  Client c(port_);
  // The hex sizes 5 and 7 (the second with an extension to skip) decode to the 12-byte "hello,
  // world".
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\n\r\n");
  EXPECT_EQ(body(c.reply()), "got hello, world");

  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // The interim reply appears because the handler reads the body. The client sends its 4 bytes
  // only after seeing it.
  EXPECT_EQ(c.reply(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("body");
  EXPECT_EQ(body(c.reply()), "got body");

  // "zz" is not a hex size, so the read fails. The handler still answers with the error, and the
  // connection then closes.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_EQ(body(c.reply()), "error malformed chunked encoding");
  EXPECT_TRUE(c.closed());

  // A handler that never reads: no "100 Continue", and the connection closes.
  Client d(port_);
  d.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  std::string reply = d.reply();
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(d.closed());
}

TEST_F(ServerTest, ReplyFraming) {
  const std::string big(3000, 'b');
  // 8 << 20 is 8388608 bytes, sent below as 128 blocks of 64 KiB. The loop stops early if a write
  // fails.
  const int64_t streamed = 8 << 20;
  router_->handle("/small", [](ResponseWriter& w, Request&) { (void)w.write("small"); });
  router_->handle("/big", [&](ResponseWriter& w, Request&) { (void)w.write(big); });
  router_->handle("/stream", [&](ResponseWriter& w, Request&) {
    w.header().set("Content-Length", std::to_string(streamed));
    w.header().set("Content-Type", "application/octet-stream");
    std::string block(64 << 10, 's');
    for (int64_t sent = 0; sent < streamed; sent += static_cast<int64_t>(block.size()))
      if (!w.write(block)) return;
  });
  router_->handle("/file", [](ResponseWriter& w, Request&) {
    FILE* f = std::tmpfile();
    std::string data(100000, 'f');
    std::fwrite(data.data(), 1, data.size(), f);
    std::fflush(f);
    // Sends bytes 10 through 99999 of the 100000-byte temp file. fflush first moves the stdio
    // buffer into the file that the raw descriptor reads.
    w.header().set("Content-Length", "99990");
    (void)w.sendFile(fileno(f), 10, 99990);
    std::fclose(f);
  });
  start();
  Client c(port_);
  c.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.reply().find("\r\nContent-Length: 5\r\n"), std::string::npos);

  c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string chunked = c.reply();
  // A 3000-byte write with no Content-Length set comes back chunked, while the 5-byte "small"
  // reply above carries a length.
  EXPECT_NE(chunked.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(chunked.find("Content-Length"), std::string::npos);
  // Each size line is parsed as hex by stoul with base 16. The data follows that line's CRLF, and
  // the CRLF after the data is skipped. A size of zero ends the loop.
  std::string decoded, rest = body(chunked);
  while (true) {
    size_t len = std::stoul(rest, nullptr, 16);
    if (len == 0) break;
    size_t at = rest.find("\r\n") + 2;
    decoded += rest.substr(at, len);
    rest = rest.substr(at + len + 2);
  }
  EXPECT_EQ(decoded, big);

  // HEAD and GET are pipelined in one send, so any body leaking from the HEAD reply would break
  // the framing of the stream reply.
  c.send("HEAD /big HTTP/1.1\r\nHost: x\r\n\r\nGET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = c.reply(true);
  EXPECT_EQ(head.find("\r\n\r\n") + 4, head.size()) << "HEAD reply carries no body";
  std::string stream = c.reply();
  EXPECT_NE(stream.find("\r\nContent-Length: 8388608\r\n"), std::string::npos);
  EXPECT_EQ(body(stream).size(), static_cast<size_t>(streamed));

  c.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string file = c.reply();
  EXPECT_NE(file.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);  // sniffed
  EXPECT_EQ(body(file), std::string(99990, 'f'));
}

TEST_F(ServerTest, ProtocolErrorsAnsweredAndClosed) {
  start();
  const std::pair<std::string, std::string> cases[] = {
      {"GARBAGE\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: missing required Host header"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n431 Request Header Fields Too Large"},
  };
  for (const auto& [request, want] : cases) {
    SCOPED_TRACE(request.substr(0, 40));
    Client c(port_);
    // Without its own thread, the sender could block forever on a full socket buffer once the
    // server stops reading. join() waits until send finishes or fails.
    std::thread sender([&] { c.send(request); });  // the server may stop reading half-way
    EXPECT_EQ(c.reply(), want);
    EXPECT_TRUE(c.closed());
    sender.join();
  }
}

TEST_F(ServerTest, StalledClientIsCutAtReadTimeout) {
  ServerOptions opts;
  // One 300 ms limit covers three waits here: a half-sent header, an idle keep-alive connection
  // and a stalled body.
  opts.readTimeout = 300ms;
  router_->handle("/", [](ResponseWriter& w, Request& r) {
    auto b = r.readUpTo(100);
    (void)w.write(b ? *b : b.error().message);
  });
  start(opts);
  Client header(port_), idle(port_), bodyStall(port_);
  header.send("GET / HTTP/1.1\r\nHost:");
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // A GET has no body, so readUpTo yields an empty string and the reply body is empty.
  EXPECT_EQ(body(idle.reply()), "");
  bodyStall.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  // Only 3 of the 10 declared bytes ever arrive, so the read fails after 300 ms and the handler
  // writes the timeout text back.
  EXPECT_EQ(body(bodyStall.reply()), "read: i/o timeout");
  EXPECT_TRUE(header.closed());
  EXPECT_TRUE(idle.closed());  // the keep-alive wait is bounded too
  EXPECT_TRUE(bodyStall.closed());
}

TEST_F(ServerTest, ShutdownWaitsForRequestInProgress) {
  std::promise<void> entered;
  router_->handle("/work", [&](ResponseWriter& w, Request&) {
    entered.set_value();
    std::this_thread::sleep_for(300ms);
    (void)w.write("finished");
  });
  start();
  Client busy(port_), idle(port_);
  idle.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  // This connection has finished one request (a 404) and sits idle between requests when shutdown
  // begins.
  idle.reply();
  busy.send("GET /work HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();
  // Called while /work sleeps. Idle connections close at once, the busy one still gets its full
  // reply marked Connection: close, and serve() must return within 5 s.
  server_->shutdown(5s);
  EXPECT_TRUE(idle.closed());
  std::string reply = busy.reply();
  EXPECT_EQ(body(reply), "finished");
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_EQ(served_.wait_for(5s), std::future_status::ready);
}

TEST_F(ServerTest, ThrowingHandlerGets500) {
  router_->handle("/boom", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  start();
  Client c(port_);
  c.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  // An exception escaping a handler becomes a 500 reply, and the connection is closed afterwards.
  EXPECT_EQ(c.reply().substr(0, 34), "HTTP/1.1 500 Internal Server Error");
  EXPECT_TRUE(c.closed());
}

TEST(Listen, AddressesAndErrors) {
  auto fd = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(fd);
  int port = boundPort(*fd);
  EXPECT_GT(port, 0);
  auto again = listenTCP("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(again);
  // A second bind on a port that is in use fails with the address and the system error in the
  // message.
  EXPECT_EQ(again.error().message, "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  ::close(*fd);
  auto v6 = listenTCP("[::1]:0");
  if (v6) ::close(*v6);  // IPv6 may be off in a sandbox
  // A missing port and an unbracketed address with several colons are both rejected.
  EXPECT_FALSE(listenTCP("127.0.0.1"));
  EXPECT_FALSE(listenTCP("1:2:3"));
}

}  // namespace
}  // namespace tb::http
