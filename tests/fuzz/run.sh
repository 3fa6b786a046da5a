#!/usr/bin/env bash
# Fuzzing, one command: builds the fuzz targets with clang (libFuzzer, ASan, UBSan) in
# build-fuzz, writes the seed corpora, and runs each target for SECONDS (default 60) on a
# working corpus in build-fuzz/corpus/<target>. Prints one line per target with its counts.
# A crash leaves its input in build-fuzz/crashes/<target>/: put it into
# tests/fuzz/regressions/<target>/ so that ctest replays it from then on. Exit status 1 when
# any target found a fault.
#
# Usage: bash tests/fuzz/run.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(frames control settings center centersettings)

cmake -S . -B build-fuzz -G Ninja -DWK_FUZZ=ON -DWK_BUILD_GUI=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="${WK_FUZZ_CXX:-clang++-14}" \
    ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} \
    >/dev/null
cmake --build build-fuzz --target wkfuzzseeds "${targets[@]/#/fuzz_}"
./build-fuzz/bin/wkfuzzseeds build-fuzz/seeds

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
status=0
for t in "${targets[@]}"; do
    mkdir -p "build-fuzz/corpus/$t" "build-fuzz/crashes/$t"
    log="build-fuzz/fuzz_$t.log"
    if ./build-fuzz/bin/fuzz_"$t" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="build-fuzz/crashes/$t/" -max_len=65536 \
        "build-fuzz/corpus/$t" "build-fuzz/seeds/$t" >"$log" 2>&1; then
        result=ok
    else
        result=FAULT
        status=1
        grep -m 20 -E 'ERROR|SUMMARY|fuzz:|Test unit written' "$log" || true
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    corpus=$(find "build-fuzz/corpus/$t" -type f | wc -l)
    echo "fuzz $t: $result, ${runs:-?} inputs in ${seconds} s (${speed:-?}/s), corpus $corpus"
done
exit $status
