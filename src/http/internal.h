// Pieces shared by the HTTP core's translation units. No Boost header here:
// only server.cpp pulls in Asio/Beast.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace tb::http {

using Clock = std::chrono::steady_clock;

// The request body as the handler sees it (implemented by the server).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  virtual void limit(int64_t n) = 0;
};

namespace detail {

inline constexpr size_t kChunkingThreshold = 2048;         // body buffered before the header goes out
inline constexpr size_t kConnBufferSize = 4096;            // reply bytes gathered per send
inline constexpr size_t kMaxPostHandlerRead = 256 << 10;   // unread body discarded to keep a connection
inline constexpr const char* kBodyTooLarge = "http: request body too large";

// Where reply bytes go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status writev(const iovec* iov, int n) = 0;
  // Streams len bytes of fd from offset; the default reads and writes.
  virtual Result<int64_t> sendFile(int fd, int64_t offset, int64_t len);
};

// Reply bytes gathered in memory (answers given on the I/O thread).
class MemorySink final : public Sink {
 public:
  std::string data;
  Status writev(const iovec* iov, int n) override;
};

// A connected non-blocking socket with read and write deadlines; waits with
// poll() so a stalled peer costs a sleeping thread, never a spinning one.
class SocketIo final : public Sink {
 public:
  int fd = -1;
  Clock::time_point readDeadline = Clock::time_point::max();
  Clock::time_point writeDeadline = Clock::time_point::max();

  // 0 when the peer closed its side.
  Result<size_t> recv(char* buf, size_t n);
  Status writev(const iovec* iov, int n) override;
  Result<int64_t> sendFile(int fd, int64_t offset, int64_t len) override;

 private:
  Status waitFor(short events, Clock::time_point deadline, const char* op);
};

// What the reply logic needs to know about the request.
struct RequestFacts {
  bool head = false;
  bool proto11 = true;           // HTTP/1.1 (else 1.0)
  bool wants10KeepAlive = false;  // 1.0 with "Connection: keep-alive"
  bool wantsClose = false;        // the client asked to close after this request
  bool keepAlivesEnabled = true;
  const std::atomic<bool>* stopping = nullptr;  // the server is shutting down: no more keep-alive
  bool expectContinue = false;    // 1.1, "Expect: 100-continue" and a body
  int64_t contentLength = 0;      // -1 for chunked
};

// The writer's view of the request body, for the end-of-request bookkeeping.
class BodyControl {
 public:
  virtual ~BodyControl() = default;
  enum class Drain { Done, TooBig, Failed };
  virtual bool sawEOF() const = 0;
  // Discards up to max unread body bytes.
  virtual Drain drain(size_t max) = 0;
};

// The ResponseWriter with net/http's reply rules.
class Writer final : public ResponseWriter {
 public:
  Writer(Sink& sink, const RequestFacts& facts, BodyControl* body);

  Headers& header() override { return header_; }
  void writeHeader(int status) override;
  Result<size_t> write(std::string_view data) override;
  Result<int64_t> sendFile(int fd, int64_t offset, int64_t len) override;
  bool wroteHeader() const override { return wroteHeader_; }

  // The handler returned: flush what is buffered and end the body.
  void finish();
  // The handler failed half-way: drop what is buffered, close the connection.
  void abort();
  // The body cap was exceeded.
  void requestTooLarge();
  // "100 Continue" may still be sent.
  bool canWriteContinue() const { return !cwWroteHeader_ && written_ == 0; }
  // After finish(): whether the connection can take another request, and
  // whether it should be closed gently (peer may still be sending).
  bool keepAlive() const;
  bool lingerOnClose() const { return requestBodyLimitHit_ || closedBodyEarly_; }

 private:
  Status bufWrite(std::string_view p);
  void flushBuf();
  void cwWrite(std::string_view p);
  void composeHeader(std::string_view p);
  void outWrite(std::string_view p);
  void flushOut();

  Sink& sink_;
  RequestFacts f_;
  BodyControl* body_;
  Headers header_;
  Headers sent_;  // header as of writeHeader()
  int status_ = 0;
  bool wroteHeader_ = false;
  bool handlerDone_ = false;
  bool cwWroteHeader_ = false;
  bool chunking_ = false;
  bool closeAfterReply_ = false;
  bool requestBodyLimitHit_ = false;
  bool closedBodyEarly_ = false;
  bool aborted_ = false;
  int64_t contentLength_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  std::string out_;
  std::optional<Error> werr_;
};

// "Mon, 02 Jan 2006 15:04:05 GMT" for now, cached per second.
std::string httpDate();
std::string httpDate(std::time_t t);
const char* sniffContentType(std::string_view data);
bool bodyAllowedForStatus(int status);
bool equalFold(std::string_view a, std::string_view b);
// Whether the comma-separated header value v holds token (any case).
bool hasToken(std::string_view v, std::string_view token);
// Percent-encodes a path the way a URL's path is written.
std::string escapePath(std::string_view p);

// "ip:port" or "[ipv6%zone]:port" of a socket address; an IPv4-mapped IPv6
// address is written in its IPv4 form.
std::string sockaddrText(const struct sockaddr* sa);
// Decodes %XX escapes; fails on a malformed escape.
std::optional<std::string> unescapePath(std::string_view p);
// net/http's Redirect for an already absolute, escaped URL.
void writeRedirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

}  // namespace detail
}  // namespace tb::http
