// The JSON reader under every record decoder, checked against an independent
// strict parser: any document that parser accepts is accepted here as well
// (except where this reader deliberately differs: a leading byte-order mark is
// refused, and nesting is bounded; and except input with a NUL byte, which the
// other parser takes for the end of input). Strings always come out as valid
// UTF-8.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "common.h"

namespace {

void checkStrings(const tb::json::Value& v) {
  switch (v.kind) {
    case tb::json::Kind::String:
      FUZZ_CHECK(tb::fuzz::isValidUTF8(v.s));
      break;
    case tb::json::Kind::Array:
      for (const auto& item : v.items) checkStrings(item);
      break;
    case tb::json::Kind::Object:
      for (const auto& [k, m] : v.members) {
        FUZZ_CHECK(tb::fuzz::isValidUTF8(k));
        checkStrings(m);
      }
      break;
    default:
      break;
  }
}

size_t maxDepth(std::string_view in) {
  size_t depth = 0, best = 0;
  bool inString = false, escaped = false;
  for (char c : in) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      best = std::max(best, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      depth--;
    }
  }
  return best;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = tb::fuzz::asText(data, size);
  auto v = tb::json::parse(in);
  if (v) checkStrings(*v);

  const bool bom = in.size() >= 3 && in.substr(0, 3) == "\xEF\xBB\xBF";
  const bool nul = in.find('\0') != std::string_view::npos;
  if (!bom && !nul && maxDepth(in) < 10000 && nlohmann::json::accept(in)) FUZZ_CHECK(v.has_value());
  return 0;
}
