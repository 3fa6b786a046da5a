#!/usr/bin/env bash
# Builds Release and runs the settings benchmark: start-up load and exit save of
# ConnectService.ini and PublicService.ini files just under the 4 MiB limit.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WK_BENCH_BUILD_DIR:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWK_BUILD_GUI=OFF >/dev/null
cmake --build "$build" --target wk_settingsbench >/dev/null
exec "$build/bin/wk_settingsbench"
