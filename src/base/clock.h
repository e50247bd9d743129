// Wall and monotonic time. Logic that depends on time takes it as a parameter;
// these are only the defaults used at the edges.
#pragma once

#include <chrono>
#include <cstdint>

namespace tb {

inline int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
using MonoClock = std::chrono::steady_clock;

}  // namespace tb
