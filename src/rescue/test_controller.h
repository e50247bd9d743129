// A small controller stand-in for tests: an HTTP/1.1 server on 127.0.0.1 with a
// port chosen by the system, keep-alive, and replies from a test's function.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tb::rescue::testing {

struct RecordedRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // which accepted connection carried it (1-based)
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct CannedReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool hang = false;  // send nothing until the controller stops
};

class TestController {
 public:
  using Handler = std::function<CannedReply(const RecordedRequest&)>;
  explicit TestController(Handler h);
  ~TestController();
  TestController(const TestController&) = delete;
  TestController& operator=(const TestController&) = delete;

  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const;
  int connections() const { return accepted_.load(); }

 private:
  void acceptLoop();
  void serveConnection(int fd, int id);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> connFds_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace tb::rescue::testing
