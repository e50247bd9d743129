// HTTP(S) client for the management controller, on libcurl.
//
// Behaves like the client the controller already talks to: TLS verified against
// the system's trusted roots; proxies taken from HTTPS_PROXY/https_proxy,
// HTTP_PROXY/http_proxy and NO_PROXY/no_proxy with the usual rules (upper case
// first; loopback and localhost never proxied; NO_PROXY entries as host names,
// ".suffix", "*.suffix", IP addresses, CIDR blocks, optional ":port", "*");
// one overall time limit per request covering connection, redirects and the
// reply body.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tb::rescue {

struct ClientOptions {
  // Overall limit per request, redirects and the body included.
  std::chrono::milliseconds timeout{15'000};
  // Redirect policy. Without a guard: the ordinary rules (301/302/303 turn a
  // POST into a GET without body, 307/308 repeat the request as it was, at most
  // 10 redirects in a row). With a guard: every redirect target (absolute URL
  // text) is passed to the guard first and followed only when it returns no
  // error; the guard's error ends the request. No count limit in that case.
  std::function<Status(const std::string& targetURL)> redirectGuard;
};

struct Reply {
  int status = 0;
  std::string body;            // at most maxBody bytes
  bool truncated = false;      // more body followed the cap and was not read
  std::optional<Error> readError;  // the body could not be read completely
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One client holds one connection cache: requests made through the same client
// reuse connections to the same host. A client is used by one thread at a time.
class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads at most maxBody bytes of the final reply's
  // body (a longer body is cut there and the transfer ended; that is not an
  // error). Fails, with a message like `Post "URL": <cause>`, when no reply
  // was received: connection, TLS, time limit, or a refused redirect.
  Result<Reply> send(std::string_view method, const std::string& url, const HeaderList& headers,
                     std::string_view body, size_t maxBody = std::numeric_limits<size_t>::max());

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The proxy to use for a request URL, "" for a direct connection. env looks a
// variable up (getenv by default).
std::string proxyForURL(const std::string& url,
                        const std::function<std::optional<std::string>(const char*)>& env = {});

}  // namespace tb::rescue
