#!/usr/bin/env bash
# Builds Release and runs the list benchmark of the desktop agent: 1 000 sessions opened at once
# and closed through client -> wharfkeepd -> wharfcenter -> the desktop agent (its window shown on
# the offscreen platform) -> an echo service, three rounds; the time the agent's event loop
# spends in list updates and its GUI thread's CPU, for this tree and for an older one, with the
# ratios.
#
# By default the older tree is the revision that first timed the lists (the one that added
# ui/ListUpdateClock.cpp: every list still rebuilt all its rows on every change), built in a
# temporary worktree; choose another with
#   WK_BENCH_BEFORE_REV=<git revision> bash bench/gui.sh   (it must have wk_guibench)
#   WK_BENCH_BEFORE_REV=none bash bench/gui.sh             (no comparison)
# Sizes: WK_BENCH_GUI_SESSIONS (1000), WK_BENCH_GUI_BURST (sessions open at once; all by
# default), WK_BENCH_GUI_ROUNDS (3); WK_BENCH_JOBS (6) compile jobs. A quick check that everything runs:
#   WK_BENCH_GUI_SESSIONS=100 WK_BENCH_GUI_ROUNDS=1 bash bench/gui.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WK_BENCH_BUILD_DIR:-$root/build-bench-gui}"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
configure() {
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWK_BUILD_GUI=ON \
        ${launcher[@]+"${launcher[@]}"} >/dev/null
}
targets=(wharfcenter wharfkeepd wk_guibench)
jobs="${WK_BENCH_JOBS:-6}"
configure "$root" "$build"
cmake --build "$build" --parallel "$jobs" --target "${targets[@]}" >/dev/null
before_rev="${WK_BENCH_BEFORE_REV:-}"
if [[ -z "$before_rev" ]]; then
    before_rev="$(git -C "$root" log --diff-filter=A --format=%H -- ui/ListUpdateClock.cpp | tail -1)"
    before_rev="${before_rev:-none}"
fi
before=""
if [[ "$before_rev" != none ]]; then
    old="$build/before-src"
    rm -rf "$old"
    git -C "$root" worktree prune
    trap 'git -C "$root" worktree remove --force "$old" >/dev/null 2>&1 || true' EXIT
    if ! git -C "$root" worktree add --detach "$old" "$before_rev" >/dev/null; then
        echo "bench/gui.sh: cannot check out revision $before_rev for the comparison" >&2
        exit 1
    fi
    configure "$old" "$build/before"
    cmake --build "$build/before" --parallel "$jobs" --target "${targets[@]}" >/dev/null
    before="$build/before/bin"
    echo "before: revision $(git -C "$old" log -1 --format='%h %s' | cut -c1-100)"
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
# Each run's lines are shown as they come and kept for the ratios.
run() { "$1/wk_guibench" "$1" 2>/dev/null | tee "$build/$2.txt"; }
echo "== this tree =="
run "$build/bin" now
[[ -z "$before" ]] && exit 0
echo "== before =="
run "$before" before
# "median: list updates X ms, GUI thread CPU Y ms, Z s per N sessions"
awk '/^median:/ { split($0, f, /[ ,]+/); list[FILENAME] = f[4]; cpu[FILENAME] = f[9] }
    END {
        now = ARGV[1]; was = ARGV[2]
        if (list[now] > 0 && cpu[now] > 0)
            printf "ratio before/now: list updates %.1fx, GUI thread CPU %.1fx\n",
                list[was] / list[now], cpu[was] / cpu[now]
    }' "$build/now.txt" "$build/before.txt"
