/*
 * Handles IP addresses, interface data and host:port splitting. Every IP is stored as 16 bytes,
 * with IPv4 kept in IPv4-mapped form. to4() detects that form, and the address tests and str()
 * branch on it. parseIP() checks text with inet_pton, and interfaceAddrs() and interfaceByName()
 * turn getifaddrs entries into IPNet values through toIPNet(), which relies on prefixFromMask().
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <map>
#include <net/if.h>
#include <netinet/in.h>

namespace tb::net {
namespace {

// The IPv4-mapped IPv6 prefix, ::ffff:, that sits in front of every stored IPv4 address.
const std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int prefixFromMask(const uint8_t* m, size_t n) {
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = m[i];
    while (b & 0x80) {
      ++bits;
      b = static_cast<uint8_t>(b << 1);
    }
    if (b) return -1;  // not a contiguous mask
    if (m[i] != 0xff) {
      for (size_t k = i + 1; k < n; ++k)
        if (m[k]) return -1;
      break;
    }
  }
  return bits;
}

IP fromV4(const uint8_t* a) {
  IP ip;
  std::copy(kV4Prefix.begin(), kV4Prefix.end(), ip.b.begin());
  std::copy(a, a + 4, ip.b.begin() + 12);
  return ip;
}

}  // namespace

std::optional<std::array<uint8_t, 4>> IP::to4() const {
  if (!std::equal(kV4Prefix.begin(), kV4Prefix.end(), b.begin())) return std::nullopt;
  return std::array<uint8_t, 4>{b[12], b[13], b[14], b[15]};
}

bool IP::isLoopback() const {
  if (auto v4 = to4()) return (*v4)[0] == 127;
  static const std::array<uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b == one;
}
bool IP::isUnspecified() const {
  if (auto v4 = to4()) return *v4 == std::array<uint8_t, 4>{0, 0, 0, 0};
  return b == std::array<uint8_t, 16>{};
}
bool IP::isMulticast() const {
  if (auto v4 = to4()) return ((*v4)[0] & 0xf0) == 0xe0;
  return b[0] == 0xff;
}
bool IP::isLinkLocalUnicast() const {
  if (auto v4 = to4()) return (*v4)[0] == 169 && (*v4)[1] == 254;
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

std::string IP::str() const {
  if (auto v4 = to4()) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, v4->data(), buf, sizeof buf);
    return buf;
  }
  // Hex groups with the first longest run (two or more) of zero groups written
  // as "::". No dotted tail for other IPv4-embedding forms ("::102:304").
  int bestStart = -1, bestLen = 0;
  // Finds the longest run of zero groups, keeping the earliest when lengths tie because the test
  // is strict. For 2001:db8:0:0:1:0:0:1 the runs at groups 2 and 5 both have length 2, so the
  // result is 2001:db8::1:0:0:1.
  for (int i = 0; i < 8;) {
    if (b[2 * i] == 0 && b[2 * i + 1] == 0) {
      int j = i;
      while (j < 8 && b[2 * j] == 0 && b[2 * j + 1] == 0) ++j;
      if (j - i > bestLen) {
        bestStart = i;
        bestLen = j - i;
      }
      i = j;
    } else {
      ++i;
    }
  }
  if (bestLen < 2) bestStart = -1;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // No colon is added right after "::", which also lets an address starting with a zero run
    // begin with "::".
    if (!out.empty() && out.back() != ':') out += ':';
    unsigned v = (static_cast<unsigned>(b[2 * i]) << 8) | b[2 * i + 1];
    bool started = false;
    // Leading zero digits are skipped, but the last digit is always written, so 0x0db8 prints
    // "db8" and 0 prints "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 15;
      if (d || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
  }
  return out;
}

std::optional<IP> parseIP(std::string_view text) {
  // Text this long cannot be a valid address, so it is rejected before copying. Zone suffixes such
  // as "%eth0" are refused outright.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN + 8) return std::nullopt;
  std::string s(text);
  if (s.find('%') != std::string::npos) return std::nullopt;
  if (s.find(':') == std::string::npos) {
    uint8_t a[4];
    // glibc's inet_pton accepts exactly four decimal parts and rejects leading zeros.
    if (inet_pton(AF_INET, s.c_str(), a) != 1) return std::nullopt;
    return fromV4(a);
  }
  IP ip;
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) != 1) return std::nullopt;
  // An embedded IPv4 tail must follow the same no-leading-zero rule.
  auto dot = s.find('.');
  if (dot != std::string::npos) {
    auto colon = s.rfind(':');
    uint8_t a[4];
    if (inet_pton(AF_INET, s.substr(colon + 1).c_str(), a) != 1) return std::nullopt;
  }
  return ip;
}

namespace {

// One getifaddrs entry as an address with its prefix length; nullopt for other
// families and for masks that are not contiguous.
std::optional<IPNet> toIPNet(const struct ifaddrs* p) {
  if (!p->ifa_addr) return std::nullopt;
  IPNet n;
  if (p->ifa_addr->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(p->ifa_addr);
    n.ip = fromV4(reinterpret_cast<uint8_t*>(&sin->sin_addr));
    n.isV4 = true;
    // A missing netmask counts as a full host prefix, /32 here and /128 for IPv6.
    n.prefixLen = p->ifa_netmask ? prefixFromMask(reinterpret_cast<uint8_t*>(&reinterpret_cast<sockaddr_in*>(p->ifa_netmask)->sin_addr), 4) : 32;
  } else if (p->ifa_addr->sa_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(p->ifa_addr);
    std::memcpy(n.ip.b.data(), &sin6->sin6_addr, 16);
    n.prefixLen = p->ifa_netmask ? prefixFromMask(reinterpret_cast<uint8_t*>(&reinterpret_cast<sockaddr_in6*>(p->ifa_netmask)->sin6_addr), 16) : 128;
  } else {
    return std::nullopt;
  }
  if (n.prefixLen < 0) return std::nullopt;
  return n;
}

}  // namespace

Result<std::vector<IPNet>> interfaceAddrs() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return failErrno("route ip+net: netlinkrib", errno);
  std::vector<IPNet> out;
  for (auto* p = list; p; p = p->ifa_next)
    if (auto n = toIPNet(p)) out.push_back(*n);
  freeifaddrs(list);
  return out;
}

Result<Interface> interfaceByName(const std::string& name) {
  unsigned idx = if_nametoindex(name.c_str());
  if (idx == 0) return fail("route ip+net: no such network interface");
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return failErrno("route ip+net: netlinkrib", errno);
  Interface itf;
  itf.name = name;
  itf.index = static_cast<int>(idx);
  for (auto* p = list; p; p = p->ifa_next) {
    if (!p->ifa_name || name != p->ifa_name) continue;
    // Each matching entry overwrites flags, so the interface keeps the flags of the last entry
    // with this name.
    itf.flags = p->ifa_flags;
    if (auto n = toIPNet(p)) itf.addrs.push_back(*n);
  }
  freeifaddrs(list);
  return itf;
}

// Splits at the last colon. "[::1]:80" gives ("::1", "80") and "a:b:80" fails. An empty port, as
// in "h:", is kept.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // missing port
  std::string_view host;
  size_t noOpenFrom = 0, noCloseFrom = 0;
  if (hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;  // the port follows "]:"
    host = hp.substr(1, close - 1);
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  // In the bracket form "[" is allowed only at position 0 and "]" only right before the port
  // colon. Without brackets, any bracket makes the input fail.
  if (hp.find('[', noOpenFrom) != std::string_view::npos || hp.find(']', noCloseFrom) != std::string_view::npos)
    return std::nullopt;  // stray bracket
  return std::make_pair(std::string(host), std::string(hp.substr(colon + 1)));
}

}  // namespace tb::net
