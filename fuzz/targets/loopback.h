// A tb::http::Server on 127.0.0.1 (port 0) started once per process on a thread
// of its own, and a raw loopback exchange with it. Started on the first input,
// not at load time: the fuzzer forks its children after loading, and threads do
// not survive a fork.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common.h"
#include "http/http.h"

namespace tb::fuzz {

class LoopbackServer {
 public:
  LoopbackServer(std::shared_ptr<const http::Router> router, http::ServerOptions opts) {
    auto fd = http::listenTCP("127.0.0.1:0");
    FUZZ_CHECK(fd.has_value());
    port_ = http::boundPort(*fd);
    server_ = std::make_unique<http::Server>(std::move(router), opts);
    thread_ = std::thread([this, lfd = *fd] { (void)server_->serve(lfd); });
  }
  ~LoopbackServer() {
    server_->close();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }

 private:
  int port_ = 0;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// Connects, sends the bytes, half-closes, and reads until the server closes or
// the deadline passes. Returns what was read.
inline std::string exchange(int port, std::string_view bytes, std::chrono::milliseconds deadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

}  // namespace tb::fuzz
