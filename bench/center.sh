#!/usr/bin/env bash
# Builds Release and runs the whole-path benchmark: client -> wharfkeepd -> wharfcenter ->
# wharfkeepd -> service against two socat hops and a direct connection, one stream and many;
# the Center's memory per relaying session and per registered node, and the time a burst of
# scripted agents takes to register. Sizes: WK_BENCH_SINGLE_MIB, WK_BENCH_STREAMS,
# WK_BENCH_EACH_MIB, WK_BENCH_NODES.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WK_BENCH_BUILD_DIR:-$root/build-bench}"
command -v socat >/dev/null || echo "note: socat is not installed (apt-get install socat); its rows are skipped"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWK_BUILD_GUI=OFF >/dev/null
cmake --build "$build" --target wharfcenter wharfkeepd wk_centerbench >/dev/null
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec "$build/bin/wk_centerbench" "$build/bin"
