#!/usr/bin/env bash
# Installs what the build needs, builds everything, and runs every test:
# unit and end-to-end tests on the CI build, the unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the concurrency-heavy units
# (HTTP core, limiter, ledger, admission) under ThreadSanitizer, then a short
# coverage-guided fuzzing pass over every fuzz target (scripts/fuzz.sh runs them
# longer: `scripts/fuzz.sh 600`).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake --preset ci
cmake --build --preset ci
ctest --preset ci --output-on-failure

if [ "${TB_SKIP_SANITIZERS:-0}" != "1" ]; then
  cmake --preset asan
  cmake --build --preset asan
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --preset asan --output-on-failure -L unit
fi

if [ "${TB_SKIP_SANITIZERS:-0}" != "1" ]; then
  cmake --preset tsan
  cmake --build --preset tsan --target tb_http_test tb_peer_layers_test tb_authz_test tb_rescue_test
  TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan --output-on-failure -R 'tb_(http|peer_layers|authz|rescue)_test'
fi

if [ "${TB_SKIP_FUZZ:-0}" != "1" ]; then
  bash scripts/fuzz.sh "${TB_FUZZ_SECONDS:-10}"
fi
