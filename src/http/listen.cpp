// TCP listeners.
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "http/http.h"
#include "http/internal.h"

namespace tb::http {

namespace {

// Host and port text split from a listen address; the port is still unparsed text, and an empty
// host means the wildcard address.
struct HostPort {
  std::string host;
  std::string port;
};

// A bracketed form such as "[::1]:80" gives host "::1" and port "80". Otherwise the split is at
// the last colon, so "::1:80" is rejected because a colon remains in the host. An empty port, as
// in "host:", passes here and is rejected by the caller.
Result<HostPort> splitHostPort(const std::string& addr) {
  auto bad = [&](const char* why) { return failf("listen tcp: address {}: {}", addr, why); };
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) return bad("missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return bad("missing port in address");
    // The first substring drops both brackets; close + 2 skips "]:". "[]:80" therefore yields an
    // empty host, which binds the wildcard address.
    return HostPort{addr.substr(1, close - 1), addr.substr(close + 2)};
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  std::string host = addr.substr(0, colon);
  if (host.find(':') != std::string::npos) return bad("too many colons in address");
  return HostPort{host, addr.substr(colon + 1)};
}


}  // namespace

// Returns a listening socket descriptor that the caller owns. An empty host binds the wildcard
// address: IPv6 dual-stack, or IPv4 only when v4only is set. A named or literal host goes through
// getaddrinfo, and the first IPv4 result is preferred.
Result<int> listenTCP(const std::string& address, bool v4only) {
  auto hp = splitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  int port = -1;
  {
    const std::string& p = hp->port;
    // from_chars accepts no '+' sign and stops at trailing text, so "+80" and "80x" fail. "-1"
    // parses but fails the range check.
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port < 0 || port > 65535)
      return failf("listen tcp: address {}: invalid port", address);
  }

  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string shown;  // the address as error messages show it
  const std::string& host = hp->host;
  if (host.empty()) {
    // For example ":8080", which has no host part.
    shown = ":" + hp->port;
    if (v4only) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_ANY);
      in->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_any;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof(sockaddr_in6);
    }
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV is possible because the port was already checked to be numeric, and it avoids
    // a service-name lookup.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    // A host with a colon can only be an IPv6 literal, since the brackets were already stripped,
    // so AF_INET6 is forced even when v4only is set.
    bool literal6 = host.find(':') != std::string::npos;
    hints.ai_family = literal6 ? AF_INET6 : (v4only ? AF_INET : AF_UNSPEC);
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &res);
    if (rc != 0 || !res) {
      if (res) freeaddrinfo(res);
      return failf("listen tcp: lookup {}: {}", host, rc == EAI_NONAME ? "no such host" : gai_strerror(rc));
    }
    // Falls back to the first result when no IPv4 address was returned.
    const addrinfo* pick = res;
    for (const addrinfo* a = res; a; a = a->ai_next)
      if (a->ai_family == AF_INET) {
        pick = a;
        break;
      }
    // getaddrinfo sets ai_addrlen to the size of one address of its family, which fits in
    // sockaddr_storage.
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    len = pick->ai_addrlen;
    freeaddrinfo(res);
    shown = detail::sockaddrText(reinterpret_cast<sockaddr*>(&ss));
  }

  int family = ss.ss_family;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failErrno("listen tcp " + shown + ": socket", errno);
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // With IPV6_V6ONLY off, an IPv6 socket also accepts IPv4 clients as mapped addresses.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    // errno is saved first because close() may overwrite it.
    int err = errno;
    ::close(fd);
    return failErrno("listen tcp " + shown + ": bind", err);
  }
  if (::listen(fd, SOMAXCONN) < 0) {
    int err = errno;
    ::close(fd);
    return failErrno("listen tcp " + shown + ": listen", err);
  }
  return fd;
}

// Reads back the port the kernel bound, which matters when the address asked for port 0. Returns
// -1 if getsockname fails or the family is not IPv4 or IPv6.
int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

// Formats an address as "a.b.c.d:port" or "[v6%zone]:port". IPv4-mapped IPv6 addresses print as
// plain IPv4. Other families give an empty string.
std::string detail::sockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // The last four bytes of a mapped address hold the IPv4 address.
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    std::string host = buf;
    if (in6->sin6_scope_id != 0) {
      char ifname[IF_NAMESIZE] = {};
      host += '%';
      // Uses the interface name when the index resolves, otherwise the numeric index.
      host += if_indextoname(in6->sin6_scope_id, ifname) ? ifname : std::to_string(in6->sin6_scope_id);
    }
    return "[" + host + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

}  // namespace tb::http
