// The server: an I/O thread (Asio) accepts, waits for idle connections and
// reads request headers; answers that need no handler (redirects, 404s,
// protocol errors) are given right there. A request for a handler moves its
// connection to a worker thread, which reads the body and writes the reply with
// blocking, deadline-bound socket calls, then hands the connection back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/log.h"
#include "http/internal.h"

namespace tb::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Parser = bhttp::request_parser<bhttp::buffer_body>;
using detail::BodyControl;
using detail::RequestFacts;
using detail::SocketIo;
using detail::Writer;

namespace {

constexpr size_t kHeaderSlop = 4096;         // allowed past maxHeaderBytes, as Go does
constexpr size_t kMaxBodyBuffered = 64 << 10;  // raw body bytes held while decoding
// How long startLinger keeps draining a half-closed connection before its deadline closes it.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Idle time after which a worker thread leaves run and ends.
constexpr auto kWorkerIdle = std::chrono::seconds(60);

// ---- worker pool -------------------------------------------------------------

// Threads created on demand, reused while idle, gone after a minute unused.
// Every task gets a thread at once: a handler that blocks delays nobody else.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  // submit first gives fn to the most recently idled thread. If there is none, it starts a
  // detached thread that holds a shared_ptr to the pool, so the pool outlives its threads. It
  // returns false only when creating the thread throws.
  bool submit(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    if (!idle_.empty()) {
      Slot* s = idle_.back();
      idle_.pop_back();
      // The slot leaves idle_ here, under mu_, so the woken thread sees a task and never erases
      // itself. No two submits can pick the same slot.
      s->task = std::move(fn);
      s->cv.notify_one();
      return true;
    }
    // The lock is released before a thread is created, so spawning does not hold up other submits
    // or returning workers.
    lk.unlock();
    try {
      std::thread([self = shared_from_this(), fn = std::move(fn)]() mutable { self->run(std::move(fn)); }).detach();
    } catch (...) {
      return false;
    }
    return true;
  }
  // Idle threads wake, find no task and exit. A busy thread exits when its task ends, because run
  // checks stopping_ before going idle again.
  void stop() {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (Slot* s : idle_) s->cv.notify_one();
  }

 private:
  // A Slot lives on its worker's stack. idle_ points to it only while that thread waits under mu_.
  struct Slot {
    std::condition_variable cv;
    std::function<void()> task;
  };

  void run(std::function<void()> fn) {
    Slot slot;
    for (;;) {
      fn();
      // The task is destroyed before the thread goes idle, so its captures (a connection and the
      // server state) are not held for up to a minute.
      fn = nullptr;
      std::unique_lock lk(mu_);
      if (stopping_) return;
      idle_.push_back(&slot);
      slot.cv.wait_for(lk, kWorkerIdle, [&] { return slot.task != nullptr || stopping_; });
      // No task means the wait timed out or the pool is stopping. The thread removes its own slot
      // under the lock, so submit cannot hand work to a thread that is ending.
      if (!slot.task) {
        std::erase(idle_, &slot);
        return;
      }
      fn = std::move(slot.task);
      slot.task = nullptr;
    }
  }

  std::mutex mu_;
  std::vector<Slot*> idle_;
  bool stopping_ = false;
};


// Accepts only ASCII letters, digits and the listed punctuation. Space, '/', '@', control bytes
// and non-ASCII are rejected; an empty value passes. The c != 0 test is needed because strchr
// would match the string's terminator.
bool validHostHeader(std::string_view h) {
  for (unsigned char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              (c != 0 && std::strchr("!$%&()*+,-.:;=[']_~", c) != nullptr);
    if (!ok) return false;
  }
  return true;
}

// Splits the request-target into the decoded path and the raw query.
bool parseTarget(std::string_view method, std::string_view target, std::string& path, std::string& rawQuery) {
  // An empty target is malformed and makes onHeader reply 400.
  if (target.empty()) return false;
  // A CONNECT target in authority form, such as "host:443", has no path, so path is left empty.
  if (method == "CONNECT" && target[0] != '/') {
    path.clear();
    return true;
  }
  // Asterisk form, used by "OPTIONS *".
  if (target == "*") {
    path = "*";
    return true;
  }
  std::string_view rest = target;
  if (rest[0] != '/') {
    // absolute-form: scheme "://" authority [path] ["?" query]
    size_t colon = rest.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    // The scheme must be non-empty, must start with a letter and may then hold letters, digits,
    // '+', '-' or '.'.
    for (size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return false;
    }
    rest.remove_prefix(colon + 1);
    // Without "//" after the scheme the target is opaque: path is left empty and no query is
    // taken.
    if (rest.substr(0, 2) != "//") {
      path.clear();  // opaque
      return true;
    }
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The query is split off before decoding, so an escaped "?" inside the path stays part of the
  // path. rawQuery is untouched when there is no '?'.
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // A failed decode makes onHeader reply 400.
  auto decoded = detail::unescapePath(rest);
  if (!decoded) return false;
  path = std::move(*decoded);
  return true;
}

// Turns the parser's body errors into the texts handlers see: chunk errors, early end, or else the
// library's own message.
std::string bodyErrorText(const error_code& ec) {
  if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension) return "malformed chunked encoding";
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) return "unexpected EOF";
  return ec.message();
}

}  // namespace

struct Shared;
struct Loop;

// What to do with a parsed request.
struct Prepared {
  // Set by onHeader. It starts as NotFound and is replaced from the router's match, the Expect
  // check or the "OPTIONS *" case.
  enum class Action { Handler, Redirect, NotFound, ExpectFailed, Options } action = Action::NotFound;
  const Handler* handler = nullptr;
  std::string location;
  Request req;
  RequestFacts facts;
  // The read deadline counts from the request's first byte and covers header and body. The write
  // deadline counts from the end of the header.
  Clock::time_point readDeadline, writeDeadline;
};

// Runs on the I/O thread with an in-memory Writer for inline answers, and on a worker with a
// socket Writer for the rest.
void runAction(Writer& w, Prepared& p) {
  switch (p.action) {
    case Prepared::Action::Handler: (*p.handler)(w, p.req); break;
    case Prepared::Action::Redirect: detail::writeRedirect(w, p.req, p.location, 301); break;
    case Prepared::Action::NotFound: notFound(w); break;
    case Prepared::Action::ExpectFailed:
      // A 417 is sent with Connection: close, so the connection ends after the reply.
      w.header().set("Connection", "close");
      w.writeHeader(417);
      break;
    case Prepared::Action::Options: {
      // onHeader answers inline only when Content-Length is 0. An "OPTIONS *" with a body
      // therefore runs here on a worker, and at most one 4096-byte read of that body is done.
      w.header().set("Content-Length", "0");
      if (p.req.contentLength != 0) {
        char scratch[4096];
        (void)p.req.read(scratch, sizeof scratch);
      }
      break;
    }
  }
}

struct Conn : std::enable_shared_from_this<Conn> {
  // Idle waits for a request's first byte and Header is reading a header. Writing sends an inline
  // reply or finishes a worker's hand-back. Worker means a worker thread owns the socket. Linger
  // drains input after a half-close, and Closed is final.
  enum class St : uint8_t { Idle, Header, Writing, Worker, Linger, Closed };

  Conn(Loop& l, Shared& s, int fd, std::string remote);

  void start();
  void readHeader();
  void onHeader();
  void errorReply(int code, std::string_view detail);
  void sendInline(std::string data, bool close, bool linger);
  void continueWrite();
  void afterReply(bool close, bool linger);
  void afterWorker(bool keep, bool linger);
  void startLinger();
  void onLingerReadable(const error_code& ec);
  void waitReadable();
  void setDeadline(Clock::time_point tp);
  void armTimer(Clock::time_point tp);
  void onTimer(const error_code& ec, uint32_t gen);
  void closeNow();
  void takeBuffer();
  void releaseBuffers();
  void work(std::shared_ptr<Prepared> p);

  Loop& loop;
  Shared& sh;
  asio::posix::stream_descriptor sock;
  asio::steady_timer timer;
  int fd;
  std::string remote;
  St st = St::Idle;
  bool firstReq = true;
  // Whether an async wait on timer is pending; setDeadline uses it to decide whether to re-arm.
  bool timerArmed = false;
  bool closeAfterWrite = false, lingerAfterWrite = false;
  // Bumped on every arm and on close; a timer callback carrying an older value is ignored.
  uint32_t timerGen = 0;
  // max means no deadline applies.
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point reqStart;
  boost::beast::flat_buffer buf;
  std::unique_ptr<Parser> parser;
  // The unsent part of an inline reply starts at pendingOff.
  std::string pending;
  size_t pendingOff = 0;
};

// One io_context and its thread. conns holds the strong references that keep each connection alive
// until closeNow erases it. spare caches empty read buffers for this loop's connections and is
// touched only on this loop's thread.
struct Loop {
  explicit Loop(Shared& s) : sh(s) {}
  Shared& sh;
  asio::io_context ioc{1};
  // While set, ioc.run() keeps waiting even with no pending work. closeAll resets it, so run
  // returns once the remaining handlers finish.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unordered_set<std::shared_ptr<Conn>> conns;
  std::vector<boost::beast::flat_buffer> spare;

  // The set is copied first because closeNow erases from conns.
  void closeIdle() {
    std::vector<std::shared_ptr<Conn>> idle;
    for (auto& c : conns)
      if (c->st == Conn::St::Idle) idle.push_back(c);
    for (auto& c : idle) c->closeNow();
  }
  void closeAll() {
    std::vector<std::shared_ptr<Conn>> all(conns.begin(), conns.end());
    for (auto& c : all) c->closeNow();
    work.reset();
  }
};

struct Shared : std::enable_shared_from_this<Shared> {
  Shared(std::shared_ptr<const Router> r, ServerOptions o) : router(std::move(r)), opts(o) {
    // There is at least one loop. Loop 0 also does the accepting and owns the accept timer.
    int n = std::max(1, opts.ioThreads);
    for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>(*this));
    acceptTimer.emplace(loops[0]->ioc);
  }
  ~Shared() {
    pool->stop();
    // Connections and timers go with their io_context; the acceptor first.
    listener.reset();
    acceptTimer.reset();
    // Dropping the loops' strong references destroys the connections while their io_contexts still
    // exist.
    for (auto& l : loops) l->conns.clear();
  }

  // A one-shot wait. onAcceptable re-arms it each time accept4 runs out of pending connections.
  void startAccept() {
    listener->async_wait(asio::posix::descriptor_base::wait_read, [this](const error_code& ec) {
      if (!ec) onAcceptable();
    });
  }
  void onAcceptable();
  void newConn(int fd, const sockaddr_storage& ss);
  // Only the last decrement notifies. Taking mu first means the notify cannot fall between the
  // shutdown waiter's predicate check and its sleep.
  void connClosed() {
    if (liveConns.fetch_sub(1) == 1) {
      std::lock_guard lk(mu);
      cv.notify_all();
    }
  }
  void closeInternal();

  std::shared_ptr<const Router> router;
  ServerOptions opts;
  std::vector<std::unique_ptr<Loop>> loops;
  std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>();
  std::optional<asio::posix::stream_descriptor> listener;
  std::optional<asio::steady_timer> acceptTimer;
  std::chrono::milliseconds acceptBackoff{0};
  size_t nextLoop = 0;

  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> closed{false};
  std::atomic<int> liveConns{0};
  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  std::optional<Error> acceptError;
};

// ---- accepting -----------------------------------------------------------------

void Shared::onAcceptable() {
  if (closed || shuttingDown || !listener || !listener->is_open()) return;
  // At most 64 accepts per turn, then the rest is reposted, so loop 0's connections are not
  // starved by a flood of new ones.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listener->native_handle(), reinterpret_cast<sockaddr*>(&ss), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        startAccept();
        return;
      }
      // These errors may pass, so accepting pauses and retries. The pause doubles from 5 ms (5,
      // 10, 20, ...) up to 1000 ms.
      if (err == EMFILE || err == ENFILE || err == ECONNABORTED || err == ENOBUFS || err == ENOMEM ||
          err == EPROTO || err == EPERM) {
        acceptBackoff = acceptBackoff.count() == 0 ? std::chrono::milliseconds(5)
                                                   : std::min(acceptBackoff * 2, std::chrono::milliseconds(1000));
        TB_LOG("http: Accept error: {}; retrying in {}ms", Error::errnoText(err), acceptBackoff.count());
        acceptTimer->expires_after(acceptBackoff);
        acceptTimer->async_wait([this](const error_code& ec) {
          if (!ec) onAcceptable();
        });
        return;
      }
      // Any other error is fatal: it is stored for serve to return, and the server closes.
      acceptError = Error::fromErrno("accept", err);
      closeInternal();
      return;
    }
    // A successful accept resets the backoff, so the next error starts again at 5 ms.
    acceptBackoff = std::chrono::milliseconds(0);
    newConn(fd, ss);
  }
  asio::post(loops[0]->ioc, [this] { onAcceptable(); });
}

void Shared::newConn(int fd, const sockaddr_storage& ss) {
  // Connections go round-robin over the loops.
  Loop& l = *loops[nextLoop++ % loops.size()];
  // Counted before construction, so the connClosed on the failure path balances it.
  liveConns.fetch_add(1);
  std::shared_ptr<Conn> c;
  try {
    c = std::make_shared<Conn>(l, *this, fd, detail::sockaddrText(reinterpret_cast<const sockaddr*>(&ss)));
  } catch (...) {
    ::close(fd);
    connClosed();
    return;
  }
  // onAcceptable runs on loop 0, so a loop 0 connection is registered directly. For any other
  // loop, conns is touched only on that loop's own thread.
  if (&l == loops[0].get()) {
    l.conns.insert(c);
    c->start();
  } else {
    asio::post(l.ioc, [c] {
      c->loop.conns.insert(c);
      c->start();
    });
  }
}

// closed is set at once. Each loop then closes its own connections on its own thread, and loop 0
// also closes the listener and cancels the accept timer. closeAll drops the work guards, so
// serve's run calls return.
void Shared::closeInternal() {
  closed = true;
  for (auto& l : loops) {
    Loop* lp = l.get();
    asio::post(lp->ioc, [this, lp] {
      if (lp == loops[0].get()) {
        error_code ec;
        if (listener) listener->close(ec);
        if (acceptTimer) acceptTimer->cancel();
      }
      lp->closeAll();
    });
  }
}

// ---- a connection on the I/O thread --------------------------------------------

Conn::Conn(Loop& l, Shared& s, int f, std::string r)
    : loop(l), sh(s), sock(l.ioc, f), timer(l.ioc), fd(f), remote(std::move(r)) {}

void Conn::start() {
  reqStart = Clock::now();
  setDeadline(reqStart + sh.opts.readTimeout);
  readHeader();
}

// Resumes readHeader once bytes arrive. The callback does nothing after an error or once the
// connection is closed.
void Conn::waitReadable() {
  sock.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](const error_code& ec) {
    if (ec || self->st == St::Closed) return;
    self->readHeader();
  });
}

void Conn::takeBuffer() {
  // A spare buffer is used only when this connection holds no storage of its own.
  if (buf.capacity() == 0 && !loop.spare.empty()) {
    buf = std::move(loop.spare.back());
    loop.spare.pop_back();
  }
}

// An idle connection keeps no buffer and no parser.
void Conn::releaseBuffers() {
  parser.reset();
  // A buffer that still holds bytes of a next request is kept. Empty buffers of at most 16 KiB go
  // to the loop's cache, up to 256 of them; larger ones are freed.
  if (buf.size() != 0 || buf.capacity() == 0) return;
  if (buf.capacity() <= 16384 && loop.spare.size() < 256) {
    loop.spare.push_back(std::move(buf));
  }
  buf = boost::beast::flat_buffer();
}

// Feeds bytes already buffered (pipelined data) to the parser first, then reads with non-blocking
// recv until the header is complete, fails or the socket would block.
void Conn::readHeader() {
  const size_t limit = sh.opts.maxHeaderBytes + kHeaderSlop;
  for (;;) {
    if (buf.size() > 0) {
      if (!parser) {
        parser = std::make_unique<Parser>();
        parser->header_limit(static_cast<std::uint32_t>(std::min<size_t>(limit, UINT32_MAX)));
        // No body limit is set here; ParserBody::limit enforces limits while a handler reads.
        parser->body_limit(boost::none);
      }
      error_code ec;
      size_t used = parser->put(buf.data(), ec);
      buf.consume(used);
      if (ec == bhttp::error::header_limit) return errorReply(431, "");
      if (ec && ec != bhttp::error::need_more) return errorReply(400, "");
      if (!ec && parser->is_header_done()) return onHeader();
      // Guards the case where the parser still wants more input but the buffer has reached the
      // limit.
      if (buf.size() >= limit) return errorReply(431, "");
    }
    takeBuffer();
    // Reads at most 16 KiB per call and never more than one byte past the limit, which is enough
    // to detect an oversized header. For example, with a limit of 12288 and 12000 bytes buffered,
    // 289 bytes are asked for.
    size_t want = std::min<size_t>(limit + 1 - buf.size(), 16384);
    auto space = buf.prepare(want);
    ssize_t r = ::recv(fd, space.data(), space.size(), 0);
    if (r > 0) {
      if (st == St::Idle) {
        st = St::Header;
        if (!firstReq) {
          // The read time-out of a request starts with its first byte.
          reqStart = Clock::now();
          setDeadline(reqStart + sh.opts.readTimeout);
        }
      }
      buf.commit(static_cast<size_t>(r));
      continue;
    }
    if (r == 0) {
      // A peer that closes before sending a byte is closed quietly; a partial header gets a 400.
      if (buf.size() == 0 && !parser) return closeNow();
      return errorReply(400, "");  // cut off half-way through the header
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Between requests the connection drops its buffer and parser. During shutdown it is closed
      // instead of waiting.
      if (buf.size() == 0 && !parser) {
        releaseBuffers();
        st = St::Idle;
        if (sh.shuttingDown) return closeNow();
      }
      return waitReadable();
    }
    // Any other recv error closes the connection without a reply.
    return closeNow();
  }
}

// Builds the reply by hand with Connection: close and no Content-Length, then lingers before
// closing. The body repeats the status line with any detail, except a 501, which gets a fixed
// text.
void Conn::errorReply(int code, std::string_view detail) {
  std::string status = std::to_string(code) + " " + statusText(code);
  if (!detail.empty()) status += ": " + std::string(detail);
  std::string body = code == 501 ? "Unsupported transfer encoding" : status;
  std::string data = "HTTP/1.1 " + status +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
  parser.reset();
  st = St::Writing;
  sendInline(std::move(data), true, true);
}

void Conn::onHeader() {
  auto headerDone = Clock::now();
  auto& m = parser->get();
  unsigned version = m.version();
  // The parser stores the version as major*10+minor, so HTTP/1.1 is 11.
  int major = static_cast<int>(version / 10), minor = static_cast<int>(version % 10);
  if (major != 1) return errorReply(505, "unsupported protocol version");

  auto p = std::make_shared<Prepared>();
  Request& req = p->req;
  req.method.assign(m.method_string());
  req.target.assign(m.target());
  req.versionMajor = major;
  req.versionMinor = minor;
  req.remoteAddr = remote;
  int hosts = 0;
  for (const auto& f : m) {
    if (f.name() == bhttp::field::host) ++hosts;
    req.header.add(f.name_string(), f.value());
  }
  // From HTTP/1.1 on, a Host header is required, except for CONNECT.
  if (minor >= 1 && hosts == 0 && req.method != "CONNECT") return errorReply(400, "missing required Host header");
  if (hosts > 1) return errorReply(400, "");
  if (hosts == 1 && !validHostHeader(req.header.get("Host"))) return errorReply(400, "malformed Host header");
  // The only accepted Transfer-Encoding is a single "chunked"; any other gets 501.
  if (m.count(bhttp::field::transfer_encoding) > 0) {
    auto te = m.find(bhttp::field::transfer_encoding);
    if (m.count(bhttp::field::transfer_encoding) != 1 || !detail::equalFold(te->value(), "chunked"))
      return errorReply(501, "");
  }
  if (!parseTarget(req.method, req.target, req.path, req.rawQuery)) return errorReply(400, "");

  // A chunked body has unknown length and is marked -1. With neither header the body is empty (0).
  if (auto cl = parser->content_length())
    req.contentLength = static_cast<int64_t>(*cl);
  else
    req.contentLength = parser->chunked() ? -1 : 0;

  RequestFacts& f = p->facts;
  std::string connection = req.header.get("Connection");
  bool hasClose = detail::hasToken(connection, "close");
  f.head = req.method == "HEAD";
  f.proto11 = minor >= 1;
  f.wants10KeepAlive = minor == 0 && detail::hasToken(connection, "keep-alive");
  // An HTTP/1.0 request without "keep-alive" wants the connection closed, as does any request
  // listing "close".
  f.wantsClose = hasClose || (minor == 0 && !f.wants10KeepAlive);
  f.keepAlivesEnabled = !sh.shuttingDown;
  f.stopping = &sh.shuttingDown;
  f.contentLength = req.contentLength;
  p->readDeadline = reqStart + sh.opts.readTimeout;
  p->writeDeadline = headerDone + sh.opts.writeTimeout;

  std::string expect = req.header.get("Expect");
  // Only bodiless requests are answered on the I/O thread, so that thread never reads a body.
  bool inlineOk = req.contentLength == 0;
  if (detail::hasToken(expect, "100-continue")) {
    // 100 Continue is sent only to HTTP/1.1 clients that have a body to send, and only when the
    // handler first reads it.
    f.expectContinue = minor >= 1 && req.contentLength != 0;
  } else if (!expect.empty()) {
    p->action = Prepared::Action::ExpectFailed;
    inlineOk = true;  // the reply closes the connection anyway
  }

  if (p->action != Prepared::Action::ExpectFailed) {
    if (req.method == "OPTIONS" && req.target == "*") {
      p->action = Prepared::Action::Options;
    } else {
      auto match = sh.router->match(req.method, req.path, req.rawQuery);
      switch (match.kind) {
        case Router::Match::Kind::Handler:
          p->action = Prepared::Action::Handler;
          p->handler = match.handler;
          // A matched handler always runs on a worker, even without a body.
          inlineOk = false;
          break;
        case Router::Match::Kind::Redirect:
          p->action = Prepared::Action::Redirect;
          p->location = std::move(match.location);
          break;
        case Router::Match::Kind::NotFound: p->action = Prepared::Action::NotFound; break;
      }
    }
  }

  if (inlineOk) {
    // Answered here, without a hand-off.
    parser.reset();
    detail::MemorySink out;
    Writer w(out, f, nullptr);
    runAction(w, *p);
    w.finish();
    st = St::Writing;
    setDeadline(p->writeDeadline);
    sendInline(std::move(out.data), !w.keepAlive(), w.lingerOnClose());
    return;
  }

  // Eager parsing lets put consume body bytes right after the header instead of stopping once the
  // header is done.
  parser->eager(true);
  st = St::Worker;
  // While a worker owns the socket the I/O thread sets no deadline; the worker's SocketIo enforces
  // its own deadlines.
  deadline = Clock::time_point::max();
  auto self = shared_from_this();
  // The task keeps the server state alive; it lets go of the connection first,
  // since the connection's socket belongs to that state's io_context.
  bool ok = sh.pool->submit([self, p, keep = sh.shared_from_this()]() mutable {
    auto c = std::move(self);
    auto k = std::move(keep);
    c->work(std::move(p));
    c.reset();
    k.reset();
  });
  if (!ok) {
    TB_LOG("http: no thread for a request from {}", remote);
    // The state is Writing, so closeNow really closes the connection instead of only shutting the
    // socket down for a worker.
    st = St::Writing;
    closeNow();
  }
}

void Conn::sendInline(std::string data, bool close, bool linger) {
  pending = std::move(data);
  pendingOff = 0;
  closeAfterWrite = close;
  lingerAfterWrite = linger;
  continueWrite();
}

// Sends with non-blocking calls. When the socket would block it waits until writable and resumes,
// unless the state changed meanwhile (for example closed by the timer). A send of 0 or a hard
// error closes the connection.
void Conn::continueWrite() {
  while (pendingOff < pending.size()) {
    // MSG_NOSIGNAL turns writing to a closed peer into an error return instead of SIGPIPE.
    ssize_t r = ::send(fd, pending.data() + pendingOff, pending.size() - pendingOff, MSG_NOSIGNAL);
    if (r > 0) {
      pendingOff += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      sock.async_wait(asio::posix::descriptor_base::wait_write, [self = shared_from_this()](const error_code& ec) {
        if (ec || self->st != St::Writing) return;
        self->continueWrite();
      });
      return;
    }
    return closeNow();
  }
  pending.clear();
  afterReply(closeAfterWrite, lingerAfterWrite);
}

void Conn::afterReply(bool close, bool linger) {
  // Once the server is closed, connections end at once without lingering.
  if (sh.closed) return closeNow();
  if (close || sh.shuttingDown) {
    if (linger) return startLinger();
    return closeNow();
  }
  parser.reset();
  firstReq = false;
  // Bytes already buffered are the start of the next request, so its read timeout starts now.
  if (buf.size() > 0) {
    // A pipelined request is already here; posting keeps the stack flat.
    st = St::Header;
    reqStart = Clock::now();
    setDeadline(reqStart + sh.opts.readTimeout);
    asio::post(loop.ioc, [self = shared_from_this()] {
      if (self->st == St::Header) self->readHeader();
    });
    return;
  }
  releaseBuffers();
  // Swapping frees pending's storage, where clear would keep its capacity.
  std::string().swap(pending);
  st = St::Idle;
  // Between requests, readTimeout also bounds how long the connection may stay idle.
  setDeadline(Clock::now() + sh.opts.readTimeout);
  waitReadable();
}

// Posted by a worker when it hands the connection back. With the state set to Writing, closeNow
// acts directly and is not treated as a worker hand-off.
void Conn::afterWorker(bool keep, bool linger) {
  st = St::Writing;
  afterReply(!keep, linger);
}

// Closing while the peer may still be sending would reset the connection and
// could destroy the reply in flight: stop writing, read and drop what still
// arrives for a moment, then close.
void Conn::startLinger() {
  st = St::Linger;
  parser.reset();
  buf = boost::beast::flat_buffer();
  ::shutdown(fd, SHUT_WR);
  setDeadline(Clock::now() + kLingerTime);
  // Drains at once with no error. Later reads come through readiness waits until EOF, an error or
  // the linger deadline closes the connection.
  onLingerReadable({});
}

void Conn::onLingerReadable(const error_code& ec) {
  if (ec || st != St::Linger) return;
  char scratch[16384];
  for (;;) {
    ssize_t r = ::recv(fd, scratch, sizeof scratch, 0);
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      sock.async_wait(asio::posix::descriptor_base::wait_read,
                      [self = shared_from_this()](const error_code& e) { self->onLingerReadable(e); });
      return;
    }
    return closeNow();
  }
}

// A nearer deadline re-arms the timer. A later one waits for the current timer to fire and onTimer
// to re-arm. For example, with the timer at T+5 and a new deadline of T+10, the timer fires at
// T+5, finds the deadline not reached and re-arms for T+10.
void Conn::setDeadline(Clock::time_point tp) {
  deadline = tp;
  if (!timerArmed || timer.expiry() > tp) armTimer(tp);
}

void Conn::armTimer(Clock::time_point tp) {
  timerArmed = true;
  uint32_t gen = ++timerGen;
  timer.expires_at(tp);
  timer.async_wait([self = shared_from_this(), gen](const error_code& ec) { self->onTimer(ec, gen); });
}

void Conn::onTimer(const error_code&, uint32_t gen) {
  // Callbacks from earlier arms (superseded by expires_at or by a close) carry an older gen and do
  // nothing.
  if (gen != timerGen) return;
  timerArmed = false;
  // A connection in Worker state is exempt; the worker's own deadlines apply.
  if (st == St::Closed || st == St::Worker || deadline == Clock::time_point::max()) return;
  if (Clock::now() >= deadline) return closeNow();  // a stalled or idle peer is cut without a reply
  armTimer(deadline);
}

void Conn::closeNow() {
  if (st == St::Closed) return;
  if (st == St::Worker) {
    // The worker owns the socket: make its calls fail; it hands back and we close then.
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  st = St::Closed;
  error_code ec;
  sock.close(ec);
  timer.cancel();
  // Makes any pending timer callback stale.
  ++timerGen;
  parser.reset();
  buf = boost::beast::flat_buffer();
  std::string().swap(pending);
  auto self = shared_from_this();
  // Erasing drops the loop's reference; self keeps the object alive until this call returns.
  loop.conns.erase(self);
  sh.connClosed();
}

// ---- the request body on a worker thread ---------------------------------------

class ParserBody final : public BodySource, public BodyControl {
 public:
  // Feeds the handler decoded body bytes through the connection's parser and buffer, with blocking
  // deadline-bound socket reads. The Writer uses the BodyControl side to set limits and to drain
  // what the handler left unread. The parser may have finished the body during header parsing, in
  // which case reads report EOF at once.
  ParserBody(Conn& c, SocketIo& io, bool expectContinue)
      : c_(c), io_(io), expectContinue_(expectContinue), sawEOF_(c.parser->is_done()) {}

  void setWriter(Writer* w) { w_ = w; }
  void detach() { detached_ = true; }

  Result<size_t> read(char* out, size_t n) override {
    // After the worker finishes, a body the handler kept fails instead of touching the connection.
    if (detached_) return fail("http: invalid Read on closed Body");
    if (n == 0 || sawEOF_) return size_t{0};
    if (limitHit_) return fail(detail::kBodyTooLarge);
    // Asks for at most one byte past the limit so an overrun can be seen. For example, with limit
    // 10, consumed 8 and n 100, n becomes 3. If 3 bytes arrive, 2 are returned, and the next read
    // fails with the too-large error.
    if (limit_ >= 0) {
      int64_t left = limit_ - consumed_;
      if (static_cast<int64_t>(n) - 1 > left) n = static_cast<size_t>(left + 1);
    }
    // 100 Continue is sent once, lazily on the first read, if the writer still allows it. A failed
    // write of it is ignored.
    if (expectContinue_ && !continueSent_ && w_ && w_->canWriteContinue()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      iovec v{const_cast<char*>(kContinue.data()), kContinue.size()};
      (void)io_.writev(&v, 1);
      continueSent_ = true;
    }
    auto r = rawRead(out, n);
    if (!r) return r;
    if (*r == 0) return size_t{0};
    if (limit_ >= 0 && consumed_ + static_cast<int64_t>(*r) > limit_) {
      size_t ok = static_cast<size_t>(limit_ - consumed_);
      consumed_ = limit_;
      limitHit_ = true;
      if (w_) w_->requestTooLarge();
      if (ok == 0) return fail(detail::kBodyTooLarge);
      return ok;  // the next read reports the error
    }
    consumed_ += static_cast<int64_t>(*r);
    return *r;
  }

  // A negative limit is treated as 0.
  void limit(int64_t n) override { limit_ = n < 0 ? 0 : n; }

  bool sawEOF() const override { return sawEOF_; }

  // Discards the unread body up to max bytes. It reports TooBig early when the declared remaining
  // length already reaches max. A past failure or a detached body reports Failed.
  Drain drain(size_t max) override {
    if (sawEOF_) return Drain::Done;
    if (failed_ || detached_) return Drain::Failed;
    if (auto left = c_.parser->content_length_remaining(); left && *left >= max) return Drain::TooBig;
    char scratch[16384];
    size_t total = 0;
    for (;;) {
      auto r = rawRead(scratch, sizeof scratch);
      if (!r) return Drain::Failed;
      if (*r == 0) return Drain::Done;
      total += *r;
      if (total > max) return Drain::TooBig;
    }
  }

 private:
  // Decoded body bytes straight from the parser, no cap.
  Result<size_t> rawRead(char* out, size_t n) {
    // Any later call repeats the first failure.
    if (failed_) return std::unexpected(*failed_);
    if (sawEOF_) return size_t{0};
    Parser& p = *c_.parser;
    auto& body = p.get().body();
    // The parser writes decoded bytes straight into out and shrinks body.size as it goes, so n -
    // body.size is the count received.
    body.data = out;
    body.size = n;
    body.more = true;
    for (;;) {
      if (p.is_done()) {
        body.data = nullptr;
        sawEOF_ = true;
        return size_t{0};
      }
      if (c_.buf.size() > 0) {
        error_code ec;
        size_t used = p.put(c_.buf.data(), ec);
        c_.buf.consume(used);
        size_t got = n - body.size;
        // need_buffer means out is full and need_more means more input is needed; neither is an
        // error here.
        if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) return bad(bodyErrorText(ec));
        if (got > 0) {
          body.data = nullptr;
          if (p.is_done()) sawEOF_ = true;  // the last bytes: the next read reports the end
          return got;
        }
        // The body ended without new bytes; the loop's top reports EOF.
        if (p.is_done()) continue;
        // With 64 KiB buffered and no progress, the input is treated as malformed rather than
        // buffered further.
        if (used == 0 && c_.buf.size() >= kMaxBodyBuffered) return bad("malformed chunked encoding");
      }
      auto space = c_.buf.prepare(std::min<size_t>(kMaxBodyBuffered + 1 - c_.buf.size(), 65536));
      auto r = io_.recv(static_cast<char*>(space.data()), space.size());
      if (!r) return bad(r.error().message);
      // EOF from the peer ends the message only if it is already complete; otherwise the body
      // failed.
      if (*r == 0) {
        error_code ec;
        p.put_eof(ec);
        if (ec) return bad("unexpected EOF");
        continue;
      }
      c_.buf.commit(*r);
    }
  }

  // Records the failure for later reads and clears the parser's pointer into the caller's buffer.
  std::unexpected<Error> bad(std::string msg) {
    c_.parser->get().body().data = nullptr;
    failed_ = Error(std::move(msg));
    return std::unexpected(*failed_);
  }

  Conn& c_;
  SocketIo& io_;
  Writer* w_ = nullptr;
  bool expectContinue_;
  bool sawEOF_;
  bool continueSent_ = false;
  bool limitHit_ = false;
  bool detached_ = false;
  std::optional<Error> failed_;
  int64_t limit_ = -1;
  int64_t consumed_ = 0;
};

// Runs on a worker thread: body, handler, reply; then back to the I/O thread.
void Conn::work(std::shared_ptr<Prepared> p) {
  // Blocking, deadline-bound socket calls on this worker thread.
  SocketIo io;
  io.fd = fd;
  io.readDeadline = p->readDeadline;
  io.writeDeadline = p->writeDeadline;
  auto body = std::make_shared<ParserBody>(*this, io, p->facts.expectContinue);
  Writer w(io, p->facts, body.get());
  body->setWriter(&w);
  p->req.body = body;

  bool threw = false;
  try {
    runAction(w, *p);
  } catch (const std::exception& e) {
    threw = true;
    TB_LOG("http: handler for {} failed: {}", log::escape(p->req.path), log::escape(e.what()));
  } catch (...) {
    threw = true;
    TB_LOG("http: handler for {} failed", log::escape(p->req.path));
  }
  bool keep = false, linger = false;
  try {
    // After a throw, a 500 is sent if no header went out yet. The connection is then aborted and
    // not kept.
    if (threw) {
      if (!w.wroteHeader()) {
        w.header() = Headers();
        error(w, statusText(500), 500);
        w.finish();
      }
      w.abort();
    } else {
      w.finish();
      keep = w.keepAlive();
      linger = w.lingerOnClose();
    }
  } catch (...) {
    // If finishing the reply throws, the connection is aborted and not reused.
    w.abort();
    keep = false;
  }
  // A body the handler kept past this point fails on read instead of using the parser.
  body->detach();
  p->req.body.reset();
  Loop& l = loop;
  // Returns the connection to its I/O thread; the captured shared_ptr keeps it alive until
  // afterWorker runs.
  asio::post(l.ioc, [self = shared_from_this(), keep, linger] { self->afterWorker(keep, linger); });
}

// ---- Server ---------------------------------------------------------------------

struct Server::Impl {
  std::shared_ptr<Shared> sh;
};

Server::Server(std::shared_ptr<const Router> router, ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->sh = std::make_shared<Shared>(std::move(router), opts);
}

Server::~Server() { close(); }

// Runs the I/O loops on the calling thread plus one extra thread per further loop, and returns
// when all of them stop. It works once per server; later calls close listenFd and fail.
Status Server::serve(int listenFd) {
  auto sh = impl_->sh;
  {
    std::lock_guard lk(sh->mu);
    if (sh->closed || sh->shuttingDown || sh->serving) {
      ::close(listenFd);
      return fail(kServerClosed);
    }
    sh->serving = true;
    // Work guards keep every loop's run() going until closeAll resets them.
    for (auto& l : sh->loops) l->work.emplace(asio::make_work_guard(l->ioc));
  }
  int flags = ::fcntl(listenFd, F_GETFL);
  ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK);
  ::fcntl(listenFd, F_SETFD, FD_CLOEXEC);
  // The listener is created on loop 0's thread, which does all accepting.
  asio::post(sh->loops[0]->ioc, [s = sh.get(), listenFd] {
    s->listener.emplace(s->loops[0]->ioc, listenFd);
    // close or shutdown may run before this posted step; the listener is then closed without
    // accepting.
    if (s->closed || s->shuttingDown) {
      error_code ec;
      s->listener->close(ec);
      return;
    }
    s->onAcceptable();
  });
  std::vector<std::thread> threads;
  for (size_t i = 1; i < sh->loops.size(); ++i) threads.emplace_back([l = sh->loops[i].get()] { l->ioc.run(); });
  sh->loops[0]->ioc.run();
  for (auto& t : threads) t.join();
  // A fatal accept error is returned; otherwise the normal end is kServerClosed.
  if (sh->acceptError) return fail(*sh->acceptError);
  return fail(kServerClosed);
}

// Stops accepting and closes idle connections. Busy connections close once their current reply
// ends, because shuttingDown turns off keep-alive. It waits until all connections are gone, the
// server closes or the deadline passes, then closes whatever remains.
void Server::shutdown(std::chrono::milliseconds deadline) {
  auto sh = impl_->sh;
  auto until = Clock::now() + deadline;
  sh->shuttingDown = true;
  for (auto& l : sh->loops) {
    Loop* lp = l.get();
    asio::post(lp->ioc, [s = sh.get(), lp] {
      if (lp == s->loops[0].get()) {
        error_code ec;
        if (s->listener) s->listener->close(ec);
        if (s->acceptTimer) s->acceptTimer->cancel();
      }
      lp->closeIdle();
    });
  }
  {
    std::unique_lock lk(sh->mu);
    sh->cv.wait_until(lk, until, [&] { return sh->liveConns.load() == 0 || sh->closed.load(); });
  }
  close();
}

// Repeated calls do nothing; closed is checked and set under mu. Waiters in shutdown wake and see
// closed.
void Server::close() {
  auto sh = impl_->sh;
  std::lock_guard lk(sh->mu);
  if (sh->closed) return;
  sh->closeInternal();
  sh->cv.notify_all();
}

}  // namespace tb::http
