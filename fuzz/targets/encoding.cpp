// Strict hexadecimal and Base64: what decodes re-encodes to the same text, and
// every byte string survives a round trip.
#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = tb::fuzz::asText(data, size);

  if (auto h = tb::hexDecode(in)) {
    std::string lower(in);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    FUZZ_CHECK(tb::hexEncode(*h) == lower);
  }
  auto hr = tb::hexDecode(tb::hexEncode(in));
  FUZZ_CHECK(hr && *hr == in);

  if (auto b = tb::base64Decode(in)) {
    std::string stripped;
    for (char c : in)
      if (c != '\r' && c != '\n') stripped.push_back(c);
    FUZZ_CHECK(tb::base64Encode(*b) == stripped);
  }
  auto br = tb::base64Decode(tb::base64Encode(in));
  FUZZ_CHECK(br && *br == in);
  return 0;
}
