#!/usr/bin/env bash
# Builds Release and runs the relay benchmark: single-stream and many-stream loopback
# throughput through wharfkeepd's public session path, through socat, and directly, plus the
# agent's peak memory per live session. Sizes: WK_BENCH_SINGLE_MIB, WK_BENCH_STREAMS,
# WK_BENCH_EACH_MIB.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WK_BENCH_BUILD_DIR:-$root/build-bench}"
command -v socat >/dev/null || echo "note: socat is not installed (apt-get install socat); its rows are skipped"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWK_BUILD_GUI=OFF >/dev/null
cmake --build "$build" --target wharfkeepd wk_relaybench >/dev/null
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec "$build/bin/wk_relaybench" "$build/bin/wharfkeepd"
