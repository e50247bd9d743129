// Replies: framing (Content-Length, chunked, close-delimited), header rules,
// and deadline-bound socket output.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <vector>

#include "http/internal.h"

namespace tb::http::detail {

namespace {

// A non-owning view of one iovec's bytes.
std::string_view iovView(const iovec& v) { return {static_cast<const char*>(v.iov_base), v.iov_len}; }

// A signal-free sendfile(2): SIGPIPE is blocked for the call and a SIGPIPE it
// raised is consumed, so a peer that hung up is an EPIPE error, never a signal.
ssize_t sendfileNoSignal(int out, int in, off_t* off, size_t count) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was already pending does not come from this call. It is left alone, so the
  // restored mask can deliver it.
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t r = ::sendfile(out, in, off, count);
  int err = errno;
  if (r < 0 && err == EPIPE && !wasPending) {
    timespec zero{0, 0};
    // A zero timeout consumes the SIGPIPE this call raised without blocking; the call is retried
    // only on EINTR.
    while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // errno is restored because sigtimedwait and pthread_sigmask may change it after sendfile set
  // it.
  errno = err;
  return r;
}

// Accepts only RFC token characters. The c == 0 test is needed because strchr matches the string
// terminator, so a NUL byte would otherwise pass as a token character.
bool validHeaderName(std::string_view k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    bool tchar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!tchar || c == 0) return false;
  }
  return true;
}

// Header values go out on one line, without surrounding white space.
std::string cleanValue(std::string_view v) {
  // CR and LF become spaces so a value cannot start new header lines; then spaces and tabs are
  // trimmed. For example, " a\r\nb\t" becomes "a  b".
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  size_t b = 0, e = out.size();
  while (b < e && (out[b] == ' ' || out[b] == '\t')) ++b;
  while (e > b && (out[e - 1] == ' ' || out[e - 1] == '\t')) --e;
  return out.substr(b, e - b);
}

}  // namespace

// ---- sinks -----------------------------------------------------------------

Result<int64_t> Sink::sendFile(int fd, int64_t offset, int64_t len) {
  // Generic copy path: the file is read with pread in chunks of up to 64 KiB, and each chunk is
  // passed to writev. The file position is untouched, and a file shorter than len is an error.
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(len, 64 << 10)));
  int64_t done = 0;
  while (done < len) {
    size_t want = static_cast<size_t>(std::min<int64_t>(len - done, static_cast<int64_t>(buf.size())));
    ssize_t r = ::pread(fd, buf.data(), want, offset + done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return failErrno("read", errno);
    }
    if (r == 0) return fail("unexpected EOF");
    iovec v{buf.data(), static_cast<size_t>(r)};
    if (auto s = writev(&v, 1); !s) return std::unexpected(s.error());
    done += r;
  }
  return done;
}

Status MemorySink::writev(const iovec* iov, int n) {
  for (int i = 0; i < n; ++i) data.append(iovView(iov[i]));
  return {};
}

// Polls until the descriptor is ready or the deadline passes. The timeout is rounded up to whole
// milliseconds so that a wait just before the deadline does not become a busy zero-timeout poll;
// it is also clamped to int. A poll that times out loops, and the deadline check then reports it.
Status SocketIo::waitFor(short events, Clock::time_point deadline, const char* op) {
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return failf("{}: i/o timeout", op);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (r > 0) return {};  // ready, or an error the next call reports
    if (r < 0 && errno != EINTR) return failErrno(op, errno);
  }
}

// Returns 0 on an orderly shutdown by the peer. EAGAIN handling means the socket is non-blocking,
// and each wait is bounded by readDeadline.
Result<size_t> SocketIo::recv(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto s = waitFor(POLLIN, readDeadline, "read"); !s) return std::unexpected(s.error());
      continue;
    }
    return failErrno("read", errno);
  }
}

Status SocketIo::writev(const iovec* iov, int n) {
  // The iovecs are copied because partial sends adjust them in place.
  std::vector<iovec> v(iov, iov + n);
  size_t at = 0;
  while (at < v.size()) {
    // Empty entries are skipped so that every sendmsg call starts with data to send.
    if (v[at].iov_len == 0) {
      ++at;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = v.data() + at;
    // At most IOV_MAX entries are sent per call; the rest go on later passes.
    msg.msg_iovlen = std::min<size_t>(v.size() - at, IOV_MAX);
    // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE.
    ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto s = waitFor(POLLOUT, writeDeadline, "write"); !s) return s;
        continue;
      }
      return failErrno("write", errno);
    }
    // Advances past the bytes sent. For example, with entries of 10 and 20 bytes and r = 15, the
    // first entry is consumed and the second is moved forward 5 bytes to hold 15 bytes.
    size_t left = static_cast<size_t>(r);
    while (at < v.size() && left >= v[at].iov_len) {
      left -= v[at].iov_len;
      ++at;
    }
    if (at < v.size()) {
      v[at].iov_base = static_cast<char*>(v[at].iov_base) + left;
      v[at].iov_len -= left;
    }
  }
  return {};
}

// Zero-copy path. Each call is capped at 1 GiB, and off is advanced by the kernel.
Result<int64_t> SocketIo::sendFile(int in, int64_t offset, int64_t len) {
  off_t off = static_cast<off_t>(offset);
  int64_t done = 0;
  while (done < len) {
    size_t count = static_cast<size_t>(std::min<int64_t>(len - done, 1 << 30));
    ssize_t r = sendfileNoSignal(fd, in, &off, count);
    if (r > 0) {
      done += r;
      continue;
    }
    // A return of 0 means the file ended before len bytes.
    if (r == 0) return fail("unexpected EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto s = waitFor(POLLOUT, writeDeadline, "write"); !s) return std::unexpected(s.error());
      continue;
    }
    // The copying fallback restarts from the original offset, so it is valid only while nothing
    // has been sent yet.
    if ((errno == EINVAL || errno == ENOSYS) && done == 0) return Sink::sendFile(in, offset, len);
    return failErrno("sendfile", errno);
  }
  return done;
}

// ---- the writer --------------------------------------------------------------

Writer::Writer(Sink& sink, const RequestFacts& facts, BodyControl* body) : sink_(sink), f_(facts), body_(body) {}

// Only the first call takes effect, and a status outside 100–999 becomes 500. A Content-Length
// that is not a non-negative integer is dropped; a valid one becomes the declared length. The
// headers are snapshotted into sent_, so later edits to header_ do not reach the reply.
void Writer::writeHeader(int status) {
  if (wroteHeader_) return;
  if (status < 100 || status > 999) status = 500;
  wroteHeader_ = true;
  status_ = status;
  std::string cl = header_.get("Content-Length");
  if (!cl.empty()) {
    int64_t v = -1;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && p == cl.data() + cl.size() && v >= 0) {
      contentLength_ = v;
    } else {
      header_.del("Content-Length");
    }
  }
  sent_ = header_;
}

Result<size_t> Writer::write(std::string_view data) {
  // Writing without a status implies 200.
  if (!wroteHeader_) writeHeader(200);
  if (data.empty()) return size_t{0};
  if (!bodyAllowedForStatus(status_)) return fail("http: request method or response status code does not allow body");
  written_ += static_cast<int64_t>(data.size());
  // This stops any write that would push the total past the declared length.
  if (contentLength_ != -1 && written_ > contentLength_) return fail("http: wrote more than the declared Content-Length");
  if (auto s = bufWrite(data); !s) return std::unexpected(s.error());
  return data.size();
}

// Small writes collect in buf_ up to kChunkingThreshold. Overflowing data tops up the buffer,
// which is flushed, and the loop repeats. Data too large for an empty buffer is passed on
// directly. Once werr_ is set, every call reports that first error.
Status Writer::bufWrite(std::string_view p) {
  if (werr_) return std::unexpected(*werr_);
  while (p.size() > kChunkingThreshold - buf_.size()) {
    if (buf_.empty()) {
      // A large write goes straight through, without a copy.
      cwWrite(p);
      p = {};
      break;
    }
    size_t n = kChunkingThreshold - buf_.size();
    buf_.append(p.substr(0, n));
    p.remove_prefix(n);
    flushBuf();
    if (werr_) return std::unexpected(*werr_);
  }
  buf_.append(p);
  if (werr_) return std::unexpected(*werr_);
  return {};
}

void Writer::flushBuf() {
  if (buf_.empty()) return;
  cwWrite(buf_);
  buf_.clear();
}

// The header is composed just before the first body bytes go out, so sniffing and framing can use
// those bytes. In chunked mode each piece is framed as a hex size line, the data, and CRLF; for
// example, 300 bytes get the prefix "12c\r\n". A HEAD reply writes only the header.
void Writer::cwWrite(std::string_view p) {
  if (!cwWroteHeader_) composeHeader(p);
  if (f_.head) return;
  if (chunking_) {
    char size[32];
    // The last two bytes of the buffer are reserved for the CRLF.
    auto [e, ec] = std::to_chars(size, size + sizeof size - 2, p.size(), 16);
    (void)ec;
    *e++ = '\r';
    *e++ = '\n';
    outWrite(std::string_view(size, static_cast<size_t>(e - size)));
    outWrite(p);
    outWrite("\r\n");
  } else {
    outWrite(p);
  }
}

// Output gathers in out_ up to kConnBufferSize. Past that, out_ and p go out together in one
// writev call, which keeps header and body order. After an error, output is dropped.
void Writer::outWrite(std::string_view p) {
  if (werr_) return;
  if (out_.size() + p.size() <= kConnBufferSize) {
    out_.append(p);
    return;
  }
  iovec v[2] = {{out_.data(), out_.size()}, {const_cast<char*>(p.data()), p.size()}};
  if (auto s = sink_.writev(v, 2); !s) werr_ = s.error();
  out_.clear();
}

void Writer::flushOut() {
  if (werr_ || out_.empty()) return;
  iovec v{out_.data(), out_.size()};
  if (auto s = sink_.writev(&v, 1); !s) werr_ = s.error();
  out_.clear();
}

// Decides the framing and connection handling of the reply and writes its
// header, as net/http does when the first body bytes (or the end) arrive.
void Writer::composeHeader(std::string_view p) {
  cwWroteHeader_ = true;
  Headers& h = sent_;
  std::string xDate, xLength, xType, xConn, xTE;
  const bool isHead = f_.head;
  // Keep-alives are off once the server is stopping.
  const bool keepAlivesEnabled = f_.keepAlivesEnabled && !(f_.stopping && f_.stopping->load());

  std::string te = h.get("Transfer-Encoding");
  bool hasTE = !te.empty();

  // When the handler has finished and the whole body is this buffered piece, its length is
  // declared; for example, 42 buffered bytes at finish give "Content-Length: 42". An empty HEAD
  // reply is excluded so it does not claim a length of 0.
  if (handlerDone_ && !hasTE && bodyAllowedForStatus(status_) && !h.has("Content-Length") &&
      (!isHead || !p.empty())) {
    contentLength_ = static_cast<int64_t>(p.size());
    xLength = std::to_string(p.size());
  }
  if (f_.wants10KeepAlive && keepAlivesEnabled) {
    // An HTTP/1.0 keep-alive request stays open only if the handler itself set both Content-Length
    // and "Connection: keep-alive".
    if (!h.get("Content-Length").empty() && h.get("Connection") == "keep-alive") closeAfterReply_ = false;
  }
  bool hasCL = contentLength_ != -1;
  // An HTTP/1.0 keep-alive client gets "Connection: keep-alive" when the body is delimited.
  // Otherwise HTTP/1.0 requests, and requests that asked to close, close after the reply.
  if (f_.wants10KeepAlive && (isHead || hasCL || !bodyAllowedForStatus(status_))) {
    if (!h.has("Connection")) xConn = "keep-alive";
  } else if (!f_.proto11 || f_.wantsClose) {
    closeAfterReply_ = true;
  }
  if (h.get("Connection") == "close" || !keepAlivesEnabled) closeAfterReply_ = true;

  // The client waits for "100 Continue" that was never sent: the rest of the
  // connection is in an unknown state.
  if (f_.expectContinue && body_ && !body_->sawEOF()) closeAfterReply_ = true;

  // Unread body: discard a little to keep the connection, else close it (a
  // client that sends its whole body before reading could otherwise deadlock).
  if (f_.contentLength != 0 && !closeAfterReply_ && body_ && !body_->sawEOF()) {
    bool tooBig = false;
    // Drains at most kMaxPostHandlerRead bytes. A read failure just closes; an oversized body also
    // marks the request as too large and forces "Connection: close".
    switch (body_->drain(kMaxPostHandlerRead)) {
      case BodyControl::Drain::Done: break;
      case BodyControl::Drain::TooBig: tooBig = true; break;
      case BodyControl::Drain::Failed: closeAfterReply_ = true; break;
    }
    if (tooBig) {
      requestTooLarge();
      h.del("Connection");
      xConn = "close";
    }
  }

  int code = status_;
  if (bodyAllowedForStatus(code)) {
    // A Content-Type is sniffed only from real bytes, and only when the handler set no type,
    // encoding or Transfer-Encoding.
    if (h.get("Content-Encoding").empty() && !h.has("Content-Type") && !hasTE && !p.empty())
      xType = sniffContentType(p);
  } else {
    // A status without a body loses its length and encoding fields; 304 also loses Content-Type.
    if (code == 304) h.del("Content-Type");
    h.del("Content-Length");
    h.del("Transfer-Encoding");
  }
  if (!h.has("Date")) xDate = httpDate();

  // When both are set, a non-identity Transfer-Encoding wins over Content-Length.
  if (hasCL && hasTE && te != "identity") {
    h.del("Content-Length");
    hasCL = false;
  }

  // Framing choice: no body, then a declared length, then chunked for HTTP/1.1. "identity" on
  // HTTP/1.1 means the body ends when the connection closes.
  if (isHead || !bodyAllowedForStatus(code) || code == 204) {
    h.del("Transfer-Encoding");
  } else if (hasCL) {
    h.del("Transfer-Encoding");
  } else if (f_.proto11) {
    if (hasTE && te == "identity") {
      chunking_ = false;
      closeAfterReply_ = true;
      h.del("Transfer-Encoding");
    } else {
      chunking_ = true;
      xTE = "chunked";
      // The handler's own "chunked" field is dropped so that only the generated one is sent.
      if (hasTE && te == "chunked") h.del("Transfer-Encoding");
    }
  } else {
    // HTTP/1.0 without a length: the end of the body is the end of the connection.
    closeAfterReply_ = true;
    h.del("Transfer-Encoding");
  }
  if (chunking_) h.del("Content-Length");

  // A closing reply gets a generated "Connection: close" on HTTP/1.1, replacing the handler's
  // field. This happens unless keep-alives are on and the handler's field already carries the
  // close token. On HTTP/1.0 the field is only removed, because closing is the default there.
  if (closeAfterReply_ && (!keepAlivesEnabled || !hasToken(h.get("Connection"), "close"))) {
    h.del("Connection");
    if (f_.proto11) xConn = "close";
  }

  std::string head;
  head.reserve(256);
  head += f_.proto11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(code);
  std::string text = statusText(code);
  // An unknown code still gets a reason phrase, for example "status code 599".
  if (text.empty()) text = "status code " + std::to_string(code);
  head += ' ';
  head += text;
  head += "\r\n";

  // Handler fields in name order, as Go's header map writes them.
  std::vector<const std::pair<std::string, std::string>*> fields;
  fields.reserve(h.all().size());
  for (const auto& f : h.all())
    if (validHeaderName(f.first)) fields.push_back(&f);
  std::stable_sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (auto* f : fields) {
    head += f->first;
    head += ": ";
    head += cleanValue(f->second);
    head += "\r\n";
  }
  // Generated fields follow the handler's fields.
  if (!xDate.empty()) head += "Date: " + xDate + "\r\n";
  if (!xLength.empty()) head += "Content-Length: " + xLength + "\r\n";
  if (!xType.empty()) head += "Content-Type: " + xType + "\r\n";
  if (!xConn.empty()) head += "Connection: " + xConn + "\r\n";
  if (!xTE.empty()) head += "Transfer-Encoding: " + xTE + "\r\n";
  head += "\r\n";
  outWrite(head);
}

// When a Content-Type must still be sniffed, up to the first 512 bytes are sent through write().
// The rest is sent with pread and write() when chunking, or by the sink's sendFile once all
// buffered output is flushed. A HEAD request counts the bytes without sending them.
Result<int64_t> Writer::sendFile(int fd, int64_t offset, int64_t len) {
  if (!wroteHeader_) writeHeader(200);
  if (len <= 0) return int64_t{0};
  if (!bodyAllowedForStatus(status_)) return fail("http: request method or response status code does not allow body");
  int64_t done = 0;
  if (!cwWroteHeader_ && !sent_.has("Content-Type") && buf_.empty()) {
    // Let the first bytes decide the sniffed Content-Type, as for write().
    char first[512];
    size_t want = static_cast<size_t>(std::min<int64_t>(len, sizeof first));
    ssize_t r;
    do r = ::pread(fd, first, want, offset); while (r < 0 && errno == EINTR);
    if (r < 0) return failErrno("read", errno);
    if (r == 0) return fail("unexpected EOF");
    if (auto n = write(std::string_view(first, static_cast<size_t>(r))); !n) return std::unexpected(n.error());
    done = r;
  }
  flushBuf();
  // The header must be composed before any file bytes reach the sink.
  if (!cwWroteHeader_) composeHeader({});
  if (werr_) return std::unexpected(*werr_);
  if (done == len) return done;
  int64_t rest = len - done;
  if (f_.head) {
    // The bytes are counted so that keepAlive's length check matches the declared length.
    written_ += rest;
    return len;
  }
  if (chunking_) {
    // No declared length: fall back to ordinary (chunked) writes.
    std::vector<char> chunk(64 << 10);
    while (done < len) {
      size_t want = static_cast<size_t>(std::min<int64_t>(len - done, static_cast<int64_t>(chunk.size())));
      ssize_t r = ::pread(fd, chunk.data(), want, offset + done);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return failErrno("read", errno);
      if (r == 0) return fail("unexpected EOF");
      if (auto n = write(std::string_view(chunk.data(), static_cast<size_t>(r))); !n) return std::unexpected(n.error());
      done += r;
    }
    return done;
  }
  // The length is checked before sending, and the count is undone on failure.
  written_ += rest;
  if (contentLength_ != -1 && written_ > contentLength_) {
    written_ -= rest;
    return fail("http: wrote more than the declared Content-Length");
  }
  // Buffered header and body bytes must reach the sink before the file bytes.
  flushOut();
  if (werr_) return std::unexpected(*werr_);
  auto sent = sink_.sendFile(fd, offset + done, rest);
  if (!sent) {
    // The error is kept so later writes and finish report it too.
    werr_ = sent.error();
    return std::unexpected(sent.error());
  }
  return done + *sent;
}

// Step order matters. handlerDone_ is set first so composeHeader can declare the buffered length.
// Then the header is composed, the terminating chunk is added, and the output is flushed. The
// unread request body is drained only after the reply is out.
void Writer::finish() {
  if (aborted_) return;
  handlerDone_ = true;
  if (!wroteHeader_) writeHeader(200);
  flushBuf();
  if (!cwWroteHeader_) composeHeader({});
  // A zero-size chunk with no trailers ends a chunked body.
  if (chunking_) outWrite("0\r\n\r\n");
  flushOut();
  // Go's body close: drain a little of an unread body to keep the connection.
  if (!closeAfterReply_ && !werr_ && body_ && !body_->sawEOF()) {
    // An oversized or failed drain rules out reusing the connection.
    if (body_->drain(kMaxPostHandlerRead) != BodyControl::Drain::Done) closedBodyEarly_ = true;
  }
}

// Drops all buffered output; finish then does nothing.
void Writer::abort() {
  aborted_ = true;
  closeAfterReply_ = true;
  buf_.clear();
  out_.clear();
}

void Writer::requestTooLarge() {
  closeAfterReply_ = true;
  requestBodyLimitHit_ = true;
  // The header is set only while the header can still change.
  if (!wroteHeader_) header_.set("Connection", "close");
}

bool Writer::keepAlive() const {
  if (aborted_ || closeAfterReply_ || werr_ || closedBodyEarly_) return false;
  // A body that is shorter than its declared length would leave the client waiting for bytes, so
  // the connection is closed.
  if (!f_.head && contentLength_ != -1 && bodyAllowedForStatus(status_) && contentLength_ != written_) return false;
  return true;
}

}  // namespace tb::http::detail
