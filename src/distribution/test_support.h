// Test helpers: a scratch installation directory and a small HTTP/1.1 client
// that can bind its socket to a chosen loopback source address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace tb::dist::testing {

// A fresh directory used as the installation directory (TB_INSTALL_DIR) for the
// life of the object.
class ScratchInstallDir {
 public:
  // mkdtemp fills in the X characters in place, so tmpl holds the created path. A failure is only
  // recorded, and construction continues. TB_INSTALL_DIR is set for the whole process, so the most
  // recently built instance wins.
  ScratchInstallDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tb-dist-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    dir_ = tmpl;
    ::setenv("TB_INSTALL_DIR", dir_.c_str(), 1);
  }
  // Removal errors are swallowed through ec. The variable is unset, not restored to any earlier
  // value.
  ~ScratchInstallDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    ::unsetenv("TB_INSTALL_DIR");
  }
  const std::string& path() const { return dir_; }
  // Plain text join with '/' and no normalization, matching how tests build the paths they expect
  // loaders to return.
  std::string operator/(std::string_view rel) const { return dir_ + "/" + std::string(rel); }

  // Creates the missing parent directories and writes atomically with mode 0644. ASSERT_TRUE here
  // returns only from this helper, so the calling test keeps running after a failed write.
  void write(std::string_view rel, std::string_view data) const {
    auto p = std::filesystem::path(dir_) / rel;
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(fs::writeFileAtomic(p.string(), data, 0644));
  }

 private:
  std::string dir_;
};

// One parsed reply. Headers keep arrival order and duplicates.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Case-insensitive lookup of the first match. An absent header and an empty value both give "".
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < k.size(); i++)
        if (std::tolower(static_cast<unsigned char>(k[i])) != std::tolower(static_cast<unsigned char>(name[i])))
          same = false;
      if (same) return v;
    }
    return "";
  }
  // Unlike header(), this tells an absent header from an empty one; request() uses it to decide
  // whether a Content-Length exists.
  bool hasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
    return false;
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One keep-alive connection to 127.0.0.1:port from the given source address.
class Client {
 public:
  // Binding the source before connecting lets a test choose which loopback address the server sees
  // as the peer. Bind or connect failures are only reported through ADD_FAILURE.
  Client(int port, const std::string& source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) ADD_FAILURE() << "bind " << source;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) ADD_FAILURE() << "connect";
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request with a fixed Host plus the extra headers, then reads exactly one reply so
  // the connection can be reused. Bytes read past this reply stay in buf_ for the next call.
  Response request(const std::string& method, const std::string& target, const HeaderList& headers = {}) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: relay\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    size_t off = 0;
    while (off < req.size()) {
      ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      // A failed send returns a default Response with status 0.
      if (n <= 0) return {};
      off += static_cast<size_t>(n);
    }
    Response resp;
    std::string head = readUntil("\r\n\r\n");
    if (head.empty()) return resp;
    size_t lineEnd = head.find("\r\n");
    // The code is read from offsets 9 to 11, the position it takes in "HTTP/1.1 200 OK".
    resp.status = std::atoi(head.substr(9, 3).c_str());
    size_t pos = lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      // The empty line closing the header block puts a CRLF right at pos, which stops the loop.
      if (e == pos || e == std::string::npos) break;
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      resp.headers.emplace_back(line.substr(0, colon), v);
      pos = e + 2;
    }
    // These replies carry no body whatever their headers say, so trying to read one would block.
    if (method == "HEAD" || resp.status == 304 || resp.status == 204) return resp;
    if (resp.hasHeader("Content-Length")) {
      resp.body = readExactly(std::stoull(resp.header("Content-Length")));
    } else if (resp.header("Transfer-Encoding") == "chunked") {
      // Each size line is hex, for example "1a" means 26 bytes, and each chunk ends in CRLF. After
      // the zero-size chunk, one more CRLF is consumed as the end of the body.
      for (;;) {
        std::string sizeLine = readUntil("\r\n");
        size_t n = std::stoull(sizeLine, nullptr, 16);
        if (n == 0) {
          readUntil("\r\n");
          break;
        }
        resp.body += readExactly(n);
        readExactly(2);
      }
    } else {
      // With neither a length nor chunking, the body runs until the peer closes, starting with
      // bytes already buffered.
      resp.body = buf_;
      buf_.clear();
      char tmp[65536];
      ssize_t n;
      while ((n = ::recv(fd_, tmp, sizeof tmp, 0)) > 0) resp.body.append(tmp, static_cast<size_t>(n));
    }
    return resp;
  }

 private:
  // Appends one recv of up to 64 KiB to buf_; false on close or error.
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // Returns everything through the delimiter. If the connection ends first it returns "" and
  // leaves the partial bytes in buf_.
  std::string readUntil(std::string_view delim) {
    size_t p;
    while ((p = buf_.find(delim)) == std::string::npos)
      if (!fill()) return "";
    std::string out = buf_.substr(0, p + delim.size());
    buf_.erase(0, p + delim.size());
    return out;
  }
  // Returns n bytes, or fewer if the connection ends first.
  std::string readExactly(size_t n) {
    while (buf_.size() < n)
      if (!fill()) break;
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }

  int fd_ = -1;
  std::string buf_;
};

}  // namespace tb::dist::testing
