// Lexical path cleaning (the file-system form and the router's form).
#include "base/path.h"
#include "common.h"
#include "http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = tb::fuzz::asText(data, size);

  // The cleaned form is never empty and is a fixed point of clean, with no doubled slash; an
  // absolute input stays absolute with no "/../" left.
  const std::string c = tb::path::clean(in);
  FUZZ_CHECK(!c.empty());
  FUZZ_CHECK(tb::path::clean(c) == c);
  FUZZ_CHECK(c.find("//") == std::string::npos);
  if (!in.empty() && in[0] == '/') FUZZ_CHECK(c[0] == '/' && c.find("/../") == std::string::npos);

  (void)tb::path::dir(in);
  (void)tb::path::base(in);
  (void)tb::path::join({in, "x", in});

  // The router's form always starts with a slash whatever the input, and cleaning it again changes
  // nothing.
  const std::string m = tb::http::cleanPath(in);
  FUZZ_CHECK(!m.empty() && m[0] == '/');
  FUZZ_CHECK(tb::http::cleanPath(m) == m);
  return 0;
}
