/*
 * Runs a loopback HTTP/1.1 server for tests. The constructor binds a port chosen by the kernel and
 * starts an accept thread, which gives each accepted connection its own thread running
 * serveConnection. A connection thread parses requests one after another on the same socket,
 * records each in requests_ under mu_, asks the test's handler for a CannedReply and writes it
 * back. The destructor sets stop_, joins the accept thread, then shuts down every connection
 * socket so that blocked receives return before those threads are joined.
 */
#include "rescue/test_controller.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "base/text.h"

namespace tb::rescue::testing {
namespace {

// Loops because send may accept only part of the buffer. MSG_NOSIGNAL makes a peer that has gone
// away give a failed send instead of SIGPIPE. Returns false on an error or a zero-byte send.
bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Gives only the phrase for the status line, so an unlisted code such as 418 still goes out as
// "418 Status".
std::string reasonText(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Case-insensitive search that returns the first matching header's value, or an empty string when
// none matches. Use hasHeader to tell an absent header from an empty one.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (toLowerAscii(k) == toLowerAscii(name)) return v;
  return "";
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (toLowerAscii(k) == toLowerAscii(name)) return true;
  return false;
}

TestController::TestController(Handler h) : handler_(std::move(h)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, and getsockname below reads which one it chose.
  a.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0)
    throw std::runtime_error("test controller: cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, once port_ and listenFd_ are set, because the loop reads them through this.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestController::~TestController() {
  stop_ = true;
  acceptThread_.join();
  ::close(listenFd_);
  // The threads are moved out under the lock so they can be joined without holding mu_, which
  // serveConnection still takes when it records a request.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Shutting the sockets down wakes any connection thread blocked in recv, which then returns.
    for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (int fd : connFds_) ::close(fd);
}

std::vector<RecordedRequest> TestController::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestController::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 20 ms timeout keeps the loop checking stop_, so the destructor's join never waits on a
    // blocked accept.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Ids count from 1 in accept order, the numbering RecordedRequest::connection and
    // connections() report.
    int id = ++accepted_;
    std::lock_guard lock(mu_);
    connFds_.push_back(fd);
    threads_.emplace_back([this, fd, id] { serveConnection(fd, id); });
  }
}

void TestController::serveConnection(int fd, int id) {
  std::string buf;
  char chunk[8192];
  auto fill = [&]() {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  while (!stop_) {
    size_t end;
    // Reads until the blank line that ends the header block. A closed or failed connection ends
    // the thread.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return;
    RecordedRequest req;
    req.connection = id;
    auto lines = split(std::string_view(buf).substr(0, end), '\n');
    auto first = splitFields(lines.at(0));
    if (first.size() < 2) return;
    req.method = first[0];
    req.target = first[1];
    size_t contentLength = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string_view l = trimChars(lines[i], "\r");
      auto colon = l.find(':');
      if (colon == std::string_view::npos) continue;
      std::string k(trimSpace(l.substr(0, colon))), v(trimSpace(l.substr(colon + 1)));
      // Only Content-Length frames a body. A request without it is taken to have none.
      if (toLowerAscii(k) == "content-length") contentLength = std::stoul(v);
      req.headers.emplace_back(std::move(k), std::move(v));
    }
    // Drops the header block and its four-byte terminator, so buf then starts at the body. Any
    // pipelined bytes after the body stay in buf for the next request.
    buf.erase(0, end + 4);
    while (buf.size() < contentLength)
      if (!fill()) return;
    req.body = buf.substr(0, contentLength);
    buf.erase(0, contentLength);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    CannedReply r = handler_(req);
    // A hanging reply keeps the connection open and silent until the controller is destroyed.
    if (r.hang) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonText(r.status) + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    // For HEAD, Content-Length still reports the body size, but the body itself is left off.
    if (req.method != "HEAD") out += r.body;
    if (!sendAll(fd, out)) return;
  }
}

}  // namespace tb::rescue::testing
