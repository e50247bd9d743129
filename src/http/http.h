// The HTTP/1.1 server core: request and reply types, the router, the server.
//
// Wire behaviour follows what peers already expect of a Go net/http server:
// keep-alive, HTTP/1.0 and 1.1, Expect: 100-continue, chunked request bodies,
// clean-path and subtree redirects, "404 page not found", a 1 MiB header limit,
// a read time-out covering headers, body and keep-alive idle, a write time-out,
// a body cap that fails the read and closes the connection after the reply, and
// graceful shutdown with a deadline.
//
// Handlers run on worker threads, never on the I/O thread: an idle connection
// holds no thread, and a handler that blocks for minutes delays no other request.
// No Boost header leaks out of this file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tb::http {

// Header fields; names compare without regard to ASCII case, order is kept.
class Headers {
 public:
  // First value, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  void set(std::string_view name, std::string_view value);  // replaces all
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class BodySource;  // defined by the server

class Request {
 public:
  std::string method;      // as received, case kept
  std::string target;      // the request-target as received
  std::string path;        // percent-decoded path
  std::string rawQuery;    // after "?", undecoded
  Headers header;
  std::string remoteAddr;  // "ip:port", or "[ipv6]:port"
  int versionMajor = 1, versionMinor = 1;
  int64_t contentLength = 0;  // -1 when unknown (chunked)

  // Reads up to n body bytes; 0 at the end of the body. Fails on a time-out, a
  // broken connection, malformed chunking, or when the body cap is exceeded
  // ("http: request body too large"; the connection is then closed after the
  // reply). The first read sends "100 Continue" when the client asked for it.
  Result<size_t> read(char* buf, size_t n);
  // Reads until end of body or max bytes, whichever comes first (bytes past max
  // are left unread).
  Result<std::string> readUpTo(size_t max);
  // Caps the body: reading past n bytes fails as above.
  void limitBody(int64_t n);

  // Internal: set by the server.
  std::shared_ptr<BodySource> body;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status line and headers (once; later calls are ignored). A
  // Content-Type is sniffed when none was set and the body is non-empty; a Date
  // header is added; small bodies get a Content-Length, larger ones without one
  // go chunked (HTTP/1.1) or close-delimited (HTTP/1.0).
  virtual void writeHeader(int status) = 0;
  // Writes body bytes; the first write implies writeHeader(200). Large bodies
  // are streamed, never held whole.
  virtual Result<size_t> write(std::string_view data) = 0;
  // Streams len bytes of the open file fd from offset (sendfile where possible).
  // The caller must have set Content-Length.
  virtual Result<int64_t> sendFile(int fd, int64_t offset, int64_t len) = 0;
  virtual bool wroteHeader() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Go's http.Error: status, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", Content-Length removed, body msg + "\n".
void error(ResponseWriter& w, std::string_view msg, int status);
// Go's http.NotFound.
void notFound(ResponseWriter& w);
std::string statusText(int status);

// The request router, with Go ServeMux semantics for the patterns used here:
// "/x" matches exactly; "/x/" matches that subtree (longest pattern wins).
// Non-clean paths are redirected (301) to the cleaned path; a request for a
// subtree pattern without its trailing slash is redirected (301) to it; anything
// else is answered "404 page not found". Those answers need no handler, so the
// server gives them on the I/O thread without a hand-off.
class Router {
 public:
  void handle(std::string pattern, Handler h);

  struct Match {
    enum class Kind { Handler, Redirect, NotFound } kind = Kind::NotFound;
    const Handler* handler = nullptr;
    std::string location;  // for Redirect
  };
  Match match(std::string_view method, std::string_view path, std::string_view rawQuery) const;
  // Runs the whole thing, redirects and 404s included (for tests and callers
  // that hold a request already).
  void serve(ResponseWriter& w, Request& r) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// Lexical clean with Go's mux rules (keeps a trailing slash).
std::string cleanPath(std::string_view p);

struct ServerOptions {
  std::chrono::milliseconds readTimeout{10'000};
  std::chrono::milliseconds writeTimeout{720'000};
  size_t maxHeaderBytes = 1 << 20;
  int ioThreads = 1;
};

// The error serve() returns after shutdown() or close().
inline constexpr const char* kServerClosed = "http: Server closed";

class Server {
 public:
  Server(std::shared_ptr<const Router> router, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on an already listening socket (the server takes ownership of the
  // fd) until shutdown()/close(); then returns the error kServerClosed. Other
  // errors are returned as they happen; a temporary accept failure is retried.
  Status serve(int listenFd);
  // Stops accepting, closes idle connections and waits up to the deadline for
  // requests in progress; then closes what is left.
  void shutdown(std::chrono::milliseconds deadline);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens a TCP listener (close-on-exec, SO_REUSEADDR) on "host:port", ":port"
// (every IPv4 address), or "[v6]:port" / "[fe80::1%eth0]:port" for IPv6.
// v4only restricts ":port" and host names to IPv4.
Result<int> listenTCP(const std::string& address, bool v4only = true);
// The port a listening socket is bound to (for tests that listen on port 0).
int boundPort(int fd);

}  // namespace tb::http
