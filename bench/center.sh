#!/usr/bin/env bash
# Builds Release and runs the Center benchmark: every figure on a line of its own with PASS or
# MISS against its target.
#   register  1 000 and 10 000 scripted nodes registering at once, names ascending and
#             descending: time until every node holds its final list, Center CPU, peak RSS,
#             lists per node, and how that scales
#   change    one node among 10 000 changing its services: Center CPU, lists sent
#   flood     100 unregistered connections sending 200 frames of 33 024 bytes: Center RSS
#   lockout   10 300 idle connections from 127.0.0.2, then 100 registrations from 127.0.0.1
#   setup     sessions through client -> wharfkeepd -> wharfcenter -> wharfkeepd -> echo
#             against three chained HAProxy hops (/usr/sbin/haproxy), 1 and 32 clients
#   throughput  (only when named) bulk transfer against two socat hops and a direct connection
#   tls       (only when named) bulk transfer and CPU per GiB with TLS on both links that touch
#             the Center, against the plain path and three HAProxy hops with TLS on those links
#   cluster   (only when named) two Centers joined through a real etcd: sessions whose nodes are
#             on different Centers against sessions within one (throughput of 1 and 32 streams,
#             set-up rate of 1 and 32 clients), and how long a registration on one Center takes
#             to show in a list on the other
# Knobs: WK_BENCH_ONLY=register,change,flood,lockout,setup,throughput,tls,cluster (or all) picks parts;
# WK_BENCH_REGISTER_ROUNDS (1), WK_BENCH_REGISTER_TIMEOUT (60 s for 10 000 nodes, a tenth for
# 1 000), WK_BENCH_CHANGE_SETTLE_TIMEOUT (300 s for the 10 000 nodes the change is made among);
# WK_BENCH_SETUP_ROUNDS (3), WK_BENCH_SETUP_ROUND_SECONDS (5),
# WK_BENCH_SETUP_LONG_SECONDS (60; WK_BENCH_LONG=1 makes it 300); for throughput
# WK_BENCH_SINGLE_MIB, WK_BENCH_STREAMS, WK_BENCH_EACH_MIB; for tls WK_BENCH_TLS_SINGLE_MIB
# (1024), WK_BENCH_TLS_STREAMS (32), WK_BENCH_TLS_EACH_MIB (32), WK_BENCH_TLS_ROUNDS (3); for cluster
# WK_BENCH_CLUSTER_ROUNDS (3), WK_BENCH_CLUSTER_SINGLE_MIB (512), WK_BENCH_CLUSTER_EACH_MIB (16),
# WK_BENCH_CLUSTER_SAMPLES (20).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WK_BENCH_BUILD_DIR:-$root/build-bench}"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWK_BUILD_GUI=OFF \
    ${launcher[@]+"${launcher[@]}"} >/dev/null
cmake --build "$build" --target wharfcenter wharfkeepd wk_centerbench >/dev/null
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec "$build/bin/wk_centerbench" "$build/bin"
