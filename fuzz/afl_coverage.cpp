// Edge coverage for AFL++ from GCC's own instrumentation. Built only for the
// fuzzing build, which compiles everything with -fsanitize-coverage=trace-pc:
// GCC then calls __sanitizer_cov_trace_pc at every basic block, and this turns
// the caller's address into an AFL edge in the shared coverage map that AFL++'s
// runtime (afl-compiler-rt.o) maps and its driver (libAFLDriver.a) runs in
// persistent mode. This file itself must be compiled without the
// instrumentation.
#include <cstdint>

extern "C" {
extern uint8_t* __afl_area_ptr;
extern __thread uint32_t __afl_prev_loc[];

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const uint32_t cur = static_cast<uint32_t>((pc >> 4) ^ (pc << 8)) & 0xffffu;
  __afl_area_ptr[cur ^ __afl_prev_loc[0]]++;
  __afl_prev_loc[0] = cur >> 1;
}
}
