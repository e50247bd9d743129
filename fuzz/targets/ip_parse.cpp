// Strict IP parsing, host:port splitting and the lenient address entries of the
// network self-heal.
#include "base/net.h"
#include "common.h"
#include "netheal/network_recovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = tb::fuzz::asText(data, size);

  // Any address parseIP accepts must print to text that parses back to the same address and prints
  // identically, so str and parseIP round-trip.
  if (auto ip = tb::net::parseIP(in)) {
    const std::string text = ip->str();
    auto again = tb::net::parseIP(text);
    FUZZ_CHECK(again && *again == *ip);
    FUZZ_CHECK(again->str() == text);
    (void)ip->isLoopback();
    (void)ip->isLinkLocalUnicast();
    (void)ip->isMulticast();
  }

  if (auto hp = tb::net::splitHostPort(in)) {
    (void)tb::net::parseIP(hp->first);
  }

  auto entry = tb::netheal::parseAddressEntry(in);
  (void)tb::netheal::isAPIPA(entry);
  // Splits on every comma and keeps empty pieces: "a,,b" gives "a", "", "b"; "a," gives "a", "";
  // and an empty input gives one empty entry, because start can equal in.size().
  std::vector<std::string> list;
  size_t start = 0;
  while (start <= in.size()) {
    size_t comma = in.find(',', start);
    if (comma == std::string_view::npos) comma = in.size();
    list.emplace_back(in.substr(start, comma - start));
    start = comma + 1;
  }
  (void)tb::netheal::hasRoutableIPv4(list);
  return 0;
}
