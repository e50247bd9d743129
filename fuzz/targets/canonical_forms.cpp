// Both signed byte strings built from a decoded /recover body.
#include <algorithm>

#include "authz/request.h"
#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = tb::authz::decodeRecoverRequest(tb::fuzz::asText(data, size));
  if (!r) return 0;

  const std::string cap = tb::authz::recoveryCapabilityCanonical(*r);
  FUZZ_CHECK(std::count(cap.begin(), cap.end(), '|') >= 12);
  FUZZ_CHECK(tb::fuzz::isValidUTF8(cap));

  const std::string req = tb::authz::recoveryRequestCanonical(*r);
  const std::string ts = std::to_string(r->Timestamp);
  FUZZ_CHECK(req.size() >= ts.size() && req.compare(req.size() - ts.size(), ts.size(), ts) == 0);
  FUZZ_CHECK(std::count(req.begin(), req.end(), '|') >= 3);
  FUZZ_CHECK(tb::fuzz::isValidUTF8(req));

  // The forms are pure functions of the record.
  FUZZ_CHECK(tb::authz::recoveryCapabilityCanonical(*r) == cap);
  return 0;
}
