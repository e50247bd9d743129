// IP address parsing and interface enumeration.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tb::net {

struct IP {
  std::array<uint8_t, 16> b{};  // always the 16-byte form; IPv4 as ::ffff:a.b.c.d
  // The IPv4 form: a 4-byte address or an IPv4-mapped IPv6 address.
  std::optional<std::array<uint8_t, 4>> to4() const;
  bool isLoopback() const;     // 127/8, ::1
  bool isUnspecified() const;  // 0.0.0.0, ::
  bool isMulticast() const;
  bool isLinkLocalUnicast() const;
  bool operator==(const IP&) const = default;
  // Dotted quad when it has an IPv4 form, else the compressed IPv6 text.
  std::string str() const;
};

// Strict: dotted-decimal IPv4 without leading zeros, or textual IPv6 (embedded
// IPv4 allowed) without a zone; no surrounding white space.
std::optional<IP> parseIP(std::string_view text);

struct IPNet {
  IP ip;
  int prefixLen = 0;  // in bits of the address family (0-32 for IPv4, 0-128 for IPv6)
  bool isV4 = false;  // the address came from an AF_INET entry
};

struct Interface {
  std::string name;
  int index = 0;
  unsigned flags = 0;         // IFF_*
  std::vector<IPNet> addrs;   // in the order the system lists them
};

// Every address configured on any interface, with its prefix length.
Result<std::vector<IPNet>> interfaceAddrs();
// One interface by name; a missing interface reads "route ip+net: no such network interface".
Result<Interface> interfaceByName(const std::string& name);

// Splits "host:port" / "[v6]:port"; nullopt when it has no port.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

}  // namespace tb::net
