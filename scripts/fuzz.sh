#!/usr/bin/env bash
# Builds the fuzz targets for AFL++ and fuzzes each one for a bounded time.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Default: 60 seconds for every target listed in fuzz/CMakeLists.txt. Findings go
# under build/fuzz-afl/findings/<target>. Exits non-zero when any target crashed;
# the crashing inputs are copied to fuzz/crashes/<target>/ so that the
# fuzz_regression test replays them from then on.
#
# The build uses GCC with -fsanitize-coverage=trace-pc feeding AFL++'s runtime
# (see fuzz/afl_coverage.cpp): the AFL++ GCC plugin packaged for this
# distribution refuses the distribution's current GCC build, and clang 14
# cannot compile the C++23 library headers the code uses.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-60}"
shift || true
build="$root/build/fuzz-afl"
findings="$build/findings"
afl_lib="${TB_AFL_LIB_DIR:-/usr/lib/afl}"

if ! command -v afl-fuzz >/dev/null || [ ! -f "$afl_lib/libAFLDriver.a" ]; then
  echo "fuzz.sh: AFL++ is missing; run scripts/setup.sh" >&2
  exit 2
fi

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(sed -n '/^set(TB_FUZZ_TARGETS/,/)/p' "$root/fuzz/CMakeLists.txt" |
    sed -e 's/set(TB_FUZZ_TARGETS//' -e 's/)//' | tr -s ' \t' '\n' | sed '/^$/d')
fi

start=$(date +%s)
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=g++ \
  -DTB_BUILD_TESTS=ON -DTB_BUILD_BENCH=OFF \
  -DTB_FUZZ_ENGINE=afl -DTB_AFL_LIB_DIR="$afl_lib" >/dev/null
ninja -C "$build" -j2 "${targets[@]/#/fuzz_}"
built=$(date +%s)

# The targets' scratch directories (state files rewritten, and synced, on every
# input) live in memory when /dev/shm is there, and are removed afterwards.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch="$(mktemp -d /dev/shm/tb-fuzz.XXXXXX)"
else
  scratch="$(mktemp -d "$build/tmp.XXXXXX")"
fi
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$findings"

export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1
export AFL_NO_AFFINITY=1 AFL_FAST_CAL=1
crashed=()
failed=()
for t in "${targets[@]}"; do
  out="$findings/$t"
  rm -rf "$out"
  args=(-V "$secs" -i "$root/fuzz/corpus/$t" -o "$out")
  case "$t" in
    http_server) args+=(-t 5000 -x "$root/fuzz/dict/http.dict") ;;
    heartbeat_reply) args+=(-t 5000 -x "$root/fuzz/dict/json.dict") ;;
    encoding|path_clean|ip_parse) args+=(-t 1000) ;;
    *) args+=(-t 2000 -x "$root/fuzz/dict/json.dict") ;;
  esac
  echo "== $t: fuzzing for ${secs}s"
  if ! TMPDIR="$scratch" afl-fuzz "${args[@]}" -- "$build/fuzz/fuzz_$t" >"$out.log" 2>&1; then
    echo "fuzz.sh: afl-fuzz failed for $t, see $out.log" >&2
    tail -5 "$out.log" >&2
    failed+=("$t")
    continue
  fi
  stats="$out/default/fuzzer_stats"
  if [ -f "$stats" ]; then
    awk -v t="$t" '/^(execs_done|execs_per_sec|corpus_count|saved_crashes|saved_hangs) /{v[$1]=$3}
      END{printf "   %s: %s execs (%s/s), corpus %s, crashes %s, hangs %s\n", t, v["execs_done"], v["execs_per_sec"], v["corpus_count"], v["saved_crashes"], v["saved_hangs"]}' "$stats"
  fi
  n=0
  for f in "$out"/default/crashes/id:*; do
    [ -f "$f" ] || continue
    mkdir -p "$root/fuzz/crashes/$t"
    cp "$f" "$root/fuzz/crashes/$t/crash-$(sha1sum "$f" | cut -c1-16)"
    n=$((n + 1))
  done
  if [ "$n" -gt 0 ]; then
    echo "fuzz.sh: $t crashed on $n input(s), copied to fuzz/crashes/$t/" >&2
    crashed+=("$t")
  fi
done

end=$(date +%s)
echo "fuzz.sh: build $((built - start))s, fuzzing $((end - built))s, total $((end - start))s"
if [ "${#crashed[@]}" -gt 0 ] || [ "${#failed[@]}" -gt 0 ]; then
  [ "${#crashed[@]}" -gt 0 ] && echo "fuzz.sh: crashes in: ${crashed[*]}" >&2
  [ "${#failed[@]}" -gt 0 ] && echo "fuzz.sh: afl-fuzz could not run: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: no crashes"
