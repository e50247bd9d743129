#!/usr/bin/env bash
# Load test of the HTTP core's 404 path and idle keep-alive cost.
# Builds nothing: pass the build directory holding tb_http_bench_server
# (default build/release). Traffic stays on 127.0.0.1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/release}
bin=$(find "$build" -name tb_http_bench_server -type f -perm -u+x | head -n1)
[ -n "$bin" ] || { echo "tb_http_bench_server not found under $build" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

out=$(mktemp)
taskset -c 0 "$bin" 127.0.0.1:0 >"$out" 2>/dev/null &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 50); do grep -q listening "$out" && break; sleep 0.1; done
port=$(awk '/listening on port/ {print $4}' "$out")
echo "server pid $pid on 127.0.0.1:$port (core 0), wrk on core 1"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
for c in 1 16 256; do
  t0=$(cpu_ticks)
  res=$(taskset -c 1 wrk -t1 -c"$c" -d5s "http://127.0.0.1:$port/missing")
  t1=$(cpu_ticks)
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$res")
  n=$(awk '/requests in/ {print $1}' <<<"$res")
  # Server CPU per request: a figure that holds up on a busy machine too.
  awk -v c="$c" -v rps="$rps" -v n="$n" -v d=$((t1 - t0)) -v hz="$hz" 'BEGIN {
    us = n > 0 ? d * 1e6 / hz / n : 0
    printf "-c%s: %s req/s; server CPU %.1f us/request (=> %.0f req/s per busy core)\n", c, rps, us, (us > 0 ? 1e6 / us : 0) }'
done

sleep 11  # let wrk's connections reach the keep-alive time-out
python3 "$here/http_idle_clients.py" "$port" "$pid" 10000
