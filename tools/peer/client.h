// A small blocking HTTP/1.1 client over libcurl. One Client per thread; it keeps
// its connection to the server alive between requests.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tbpeer {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  long status = 0;
  HeaderList headers;  // of the final response
  std::string body;    // empty when a sink consumed it

  std::string header(std::string_view name) const;  // first value, "" when absent
};

struct RequestOptions {
  long timeoutSeconds = 60;  // whole request; 0 = none
  long stallSeconds = 60;    // give up when no byte arrives for this long; 0 = never
  // Cap on a body kept in memory; a longer reply fails the request.
  size_t maxBody = 4 << 20;
  // When set, the body goes here instead of into Reply::body (only for a 200
  // reply; other statuses are still collected in memory for the error text).
  // Returning false aborts the transfer.
  std::function<bool(std::string_view)> sink;
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  tb::Result<Reply> request(const std::string& method, const std::string& url, const HeaderList& headers,
                            std::string_view body = {}, const RequestOptions& opts = {});

 private:
  void* curl_;
};

// "http://host:port" for a host name, an IPv4 address, an IPv6 address (bracketed
// here) or "host:port" / "[v6]:port" given by the user.
std::string baseURL(const std::string& server, int defaultPort);

// A reply summarised for an error message: "HTTP 403: caller not on local subnet".
std::string describe(const Reply& r);

}  // namespace tbpeer
