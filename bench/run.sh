#!/usr/bin/env bash
# Builds Release and runs the relay benchmark in one go: 1 / 32 / 100 streams through
# wharfkeepd's public session path, through socat (default and -b 65536) and directly, the
# agent's CPU per GiB, memory per session, one stream beside 10 000 idle sessions, and the
# wake-ups of a connected idle agent.
#
# The same figures for an older agent come in the same run. By default that is the revision
# just before the spliced relay and the shared epoll set came in (the parent of the commit that
# added platform/ReadinessSet.cpp), built in a temporary worktree; choose another with
#   WK_BENCH_BEFORE_REV=<git revision> bash bench/run.sh
#   WK_BENCH_BEFORE=/path/to/old/wharfkeepd bash bench/run.sh   (an existing binary)
#   WK_BENCH_BEFORE_REV=none bash bench/run.sh                  (no comparison)
# Sizes: WK_BENCH_MIB (per measurement), WK_BENCH_ROUNDS, WK_BENCH_IDLE_SESSIONS,
# WK_BENCH_IDLE_MIB, WK_BENCH_WAKE_SECONDS, WK_BENCH_IDLE_BEFORE=0 (skip the old agent's
# idle-sessions case, which costs it ~270 KiB per session), WK_BENCH_ONLY=throughput,memory,
# idle,wake (only those parts), WK_BENCH_STREAMS=1,32 (only those stream counts). A quick check
# that everything runs:
#   WK_BENCH_MIB=64 WK_BENCH_ROUNDS=1 WK_BENCH_IDLE_SESSIONS=200 WK_BENCH_IDLE_MIB=64 \
#   WK_BENCH_WAKE_SECONDS=2 bash bench/run.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WK_BENCH_BUILD_DIR:-$root/build-bench}"
command -v socat >/dev/null || echo "note: socat is not installed (apt-get install socat); its rows are skipped"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
configure() {
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWK_BUILD_GUI=OFF \
        ${launcher[@]+"${launcher[@]}"} >/dev/null
}
configure "$root" "$build"
cmake --build "$build" --target wharfkeepd wk_relaybench >/dev/null
before="${WK_BENCH_BEFORE:-}"
before_rev="${WK_BENCH_BEFORE_REV:-}"
if [[ -z "$before_rev" ]]; then
    added="$(git -C "$root" log --diff-filter=A --format=%H -- platform/ReadinessSet.cpp | tail -1)"
    before_rev="${added:+$added^}"
    before_rev="${before_rev:-none}"
fi
if [[ -z "$before" && "$before_rev" != none ]]; then
    old="$build/before-src"
    rm -rf "$old"
    git -C "$root" worktree prune
    trap 'git -C "$root" worktree remove --force "$old" >/dev/null 2>&1 || true' EXIT
    if ! git -C "$root" worktree add --detach "$old" "$before_rev" >/dev/null; then
        echo "bench/run.sh: cannot check out revision $before_rev for the comparison" >&2
        exit 1
    fi
    configure "$old" "$build/before"
    cmake --build "$build/before" --target wharfkeepd >/dev/null
    before="$build/before/bin/wharfkeepd"
    echo "before: revision $(git -C "$old" log -1 --format='%h %s' | cut -c1-100)"
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
"$build/bin/wk_relaybench" "$build/bin/wharfkeepd" ${before:+"$before"}
