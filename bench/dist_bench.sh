#!/usr/bin/env bash
# Chunk and installer throughput of the distribution endpoints over loopback.
# The server runs pinned to core 0, the load generator to core 1.
#
#   bench/dist_bench.sh [build-dir]            everything below
#   bench/dist_bench.sh [build-dir] chunks     chunk throughput at 1/4/16/64 connections
#   bench/dist_bench.sh [build-dir] installer  200 MiB installer downloads with server RSS
#   bench/dist_bench.sh [build-dir] hash       the single-core SHA-256 bound
set -euo pipefail
BUILD=${1:-build/dist}
WHAT=${2:-all}
BIN="$BUILD/bench/tb_dist_bench"
[ -x "$BIN" ] || BIN="$BUILD/tb_dist_bench"
SECONDS_PER_RUN=${SECONDS_PER_RUN:-8}
[ -x "$BIN" ] || { echo "build $BIN first (ninja -C $BUILD tb_dist_bench)"; exit 1; }

WORK=$(mktemp -d /tmp/tb-dist-bench.XXXXXX)
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

rss() { awk -v k="$1" '$1==k":" {print $2" kB"}' "/proc/$SERVER_PID/status"; }

if [ "$WHAT" = all ] || [ "$WHAT" = hash ]; then
  taskset -c 0 "$BIN" hash 1024
  taskset -c 0 openssl speed -evp sha256 -bytes 1048576 -seconds 3 2>/dev/null | tail -1
fi

[ "$WHAT" = hash ] && exit 0
"$BIN" prepare "$WORK" 64 200
# Warm the page cache so the figures show the endpoint, not the disk.
cat "$WORK"/site-relay/chunks/*/*.chunk "$WORK"/cache/*.bin > /dev/null

start_server() {
  : > "$WORK/port"
  taskset -c 0 "$BIN" serve "$WORK" > "$WORK/port" 2> "$WORK/server.log" &
  SERVER_PID=$!
  for _ in $(seq 50); do [ -s "$WORK/port" ] && break; sleep 0.1; done
  PORT=$(cat "$WORK/port")
  echo "server pid $SERVER_PID port $PORT, idle RSS $(rss VmRSS)"
}
stop_server() { kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=""; }

if [ "$WHAT" = all ] || [ "$WHAT" = chunks ]; then
  start_server
  for c in 1 4 16 64; do
    taskset -c 1 "$BIN" chunks "$WORK" "$PORT" "$c" "$SECONDS_PER_RUN" "$SERVER_PID"
  done
  echo "after chunks: RSS $(rss VmRSS), peak $(rss VmHWM)"
  stop_server
fi

if [ "$WHAT" = all ] || [ "$WHAT" = installer ]; then
  start_server
  taskset -c 1 "$BIN" installer "$WORK" "$PORT" 5 "$SERVER_PID"
  echo "installer: server RSS $(rss VmRSS), peak $(rss VmHWM)"
  stop_server
fi
