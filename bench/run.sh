#!/usr/bin/env bash
# Builds Release and runs the relay benchmark in one go: 1 / 32 / 100 streams through
# wharfkeepd's public session path, through socat (default and -b 65536) and directly, the
# agent's CPU per GiB, memory per session, one stream beside 10 000 idle sessions, and the
# wake-ups of a connected idle agent.
#
# To compare with an older build in the same run, name it:
#   WK_BENCH_BEFORE=/path/to/old/wharfkeepd bash bench/run.sh
#   WK_BENCH_BEFORE_REV=<git revision> bash bench/run.sh   (built in a temporary worktree)
# Sizes: WK_BENCH_MIB (per measurement), WK_BENCH_ROUNDS, WK_BENCH_IDLE_SESSIONS,
# WK_BENCH_IDLE_MIB, WK_BENCH_WAKE_SECONDS, WK_BENCH_IDLE_BEFORE=0 (skip the old agent's
# idle-sessions case, which costs it ~270 KiB per session).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WK_BENCH_BUILD_DIR:-$root/build-bench}"
command -v socat >/dev/null || echo "note: socat is not installed (apt-get install socat); its rows are skipped"
configure() {
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWK_BUILD_GUI=OFF >/dev/null
}
configure "$root" "$build"
cmake --build "$build" --target wharfkeepd wk_relaybench >/dev/null
before="${WK_BENCH_BEFORE:-}"
if [[ -z "$before" && -n "${WK_BENCH_BEFORE_REV:-}" ]]; then
    old="$build/before-src"
    rm -rf "$old"
    git -C "$root" worktree add --detach "$old" "$WK_BENCH_BEFORE_REV" >/dev/null 2>&1
    configure "$old" "$build/before"
    cmake --build "$build/before" --target wharfkeepd >/dev/null
    before="$build/before/bin/wharfkeepd"
    trap 'git -C "$root" worktree remove --force "$old" >/dev/null 2>&1 || true' EXIT
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
"$build/bin/wk_relaybench" "$build/bin/wharfkeepd" ${before:+"$before"}
