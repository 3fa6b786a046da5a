#!/usr/bin/env bash
# Several Centers acting as one network, on this machine: a real etcd holding the node
# registry, three wharfcenter (a, b, c) linked with mutual TLS, agents spread over them, and a
# client round trip whose session crosses from one Center to another:
#   client -> "demo-req" on Center b -> Center b -> Center a -> "demo-pub" on Center a -> service
# Then Center a is stopped: the session through it ends, its names are freed, and demo-pub,
# started again against Center c (as a HOSTNAME with several addresses would make it do by
# itself), registers there; the round trip works again, now across b and c. Everything runs on
# 127.0.0.1 and is stopped at the end. Needs etcd (Debian: etcd-server).
#
#   bash center/cluster-demo.sh [--no-build] [--build-dir DIR]
set -euo pipefail

build=1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=../dist/localnet.sh
source "$root/dist/localnet.sh"
build_dir="$root/build"
usage() { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; }
bad_usage() { printf 'cluster-demo: %s\n' "$*" >&2; usage >&2; exit 2; }
while [ $# -gt 0 ]; do
    case "$1" in
    --no-build) build=0 ;;
    --build-dir)
        [ $# -ge 2 ] && [ -n "$2" ] && [ "${2#-}" = "$2" ] || bad_usage "--build-dir needs a directory"
        build_dir=$2
        shift ;;
    -h | --help)
        usage
        exit 0 ;;
    *) bad_usage "unknown option $1" ;;
    esac
    shift
done

step=0
say() { step=$((step + 1)); printf '\n[%d] %s\n' "$step" "$*"; }
detail() { printf '    %s\n' "$*"; }
die() { printf '\ncluster-demo: %s\n' "$*" >&2; exit 1; }

command -v etcd > /dev/null || die "etcd is missing (Debian: apt-get install etcd-server)"
if [ "$build" = 1 ]; then
    say "Building wharfcenter and wharfkeepd in $build_dir"
    mkdir -p "$build_dir"
    if [ ! -f "$build_dir/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            > "$build_dir/cluster-demo-build.log" 2>&1 || die "cmake failed ($build_dir/cluster-demo-build.log)"
    fi
    cmake --build "$build_dir" --target wharfcenter wharfkeepd >> "$build_dir/cluster-demo-build.log" 2>&1 ||
        die "build failed ($build_dir/cluster-demo-build.log)"
fi
# Absolute: the agents run from their own directories.
build_dir=$(mkdir -p "$build_dir" && cd "$build_dir" && pwd)
bin="$build_dir/bin"
[ -x "$bin/wharfcenter" ] && [ -x "$bin/wharfkeepd" ] || die "no programs in $bin: build first"

work=$(mktemp -d "${TMPDIR:-/tmp}/wharfkeep-cluster.XXXXXX")
declare -A pid_of=()
stop_one() { # SIGTERM, and SIGKILL if it still runs 10 s later
    local pid=${pid_of[$1]:-}
    [ -n "$pid" ] || return 0
    stop_pids 10 "$pid"
    unset "pid_of[$1]"
}
stop_all() {
    local name
    for name in "${!pid_of[@]}"; do
        [ "$name" = etcd ] || stop_one "$name"
    done
    stop_one etcd
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

say "Starting etcd ($work/etcd)"
etcd_port=$(free_port)
etcd_peer=$(free_port)
etcd --name demo --data-dir "$work/etcd" \
    --listen-client-urls "http://127.0.0.1:$etcd_port" --advertise-client-urls "http://127.0.0.1:$etcd_port" \
    --listen-peer-urls "http://127.0.0.1:$etcd_peer" --initial-advertise-peer-urls "http://127.0.0.1:$etcd_peer" \
    --initial-cluster "demo=http://127.0.0.1:$etcd_peer" > "$work/etcd.log" 2>&1 &
pid_of[etcd]=$!
wait_for "$work/etcd.log" "ready to serve client requests" 20 || die "etcd did not start: $(tail -5 "$work/etcd.log")"
detail "etcd answers on 127.0.0.1:$etcd_port"

say "Making the Centers' certificates (a CA of their own, one peer certificate each)"
pki="$work/pki"
"$bin/wharfcenter" cert ca --ca "$pki" --name "Wharfkeep demo Centers CA" | sed 's/^/    /'
service_port=$(free_port)
offer_port=$(free_port)
declare -A port_of=() status_of=()
for c in a b c; do
    mkdir -p "$work/center-$c"
    "$bin/wharfcenter" cert peer "center-$c" 127.0.0.1 --ca "$pki" --out "$work/center-$c" | sed 's/^/    /'
    port_of[$c]=$(free_port)
    status_of[$c]=$(free_port)
done

start_center() {
    local c=$1 dir="$work/center-$1"
    printf '[CENTER]\nPORT=%s\nBIND=127.0.0.1\nSTATUSPORT=%s\n' "${port_of[$c]}" "${status_of[$c]}" > "$dir/wharfcenter.ini"
    printf '[CLUSTER]\nETCD=127.0.0.1:%s\nNAME=center-%s\nADDRESS=127.0.0.1\nPEERPORT=0\n' "$etcd_port" "$c" >> "$dir/wharfcenter.ini"
    printf 'CERTIFICATE=peer.crt\nKEY=peer.key\nCA=%s\n' "$pki/ca.crt" >> "$dir/wharfcenter.ini"
    "$bin/wharfcenter" --dir "$dir" > "$dir/center.log" 2>&1 &
    pid_of[center-$c]=$!
    wait_for "$dir/center.log" "event=cluster-joined" 15 || die "Center $c did not join: $(tail -5 "$dir/center.log")"
    detail "center-$c: agents at 127.0.0.1:${port_of[$c]}, status at 127.0.0.1:${status_of[$c]}"
}
say "Starting three Centers, each with [CLUSTER] ETCD, NAME, ADDRESS and its certificate"
for c in a b c; do start_center "$c"; done

say "Starting the local service \"upper\" on 127.0.0.1:$service_port"
start_upper_service "$service_port" "$work/service.log"
pid_of[service]=$!

say "Starting demo-pub on Center a (publishes \"upper\") and demo-req on Center b (offers it on $offer_port)"
mkdir -p "$work/demo-pub" "$work/demo-req"
publish_service "$work/demo-pub" upper "$service_port"
offer_service "$work/demo-req" demo-pub upper "$offer_port"
agent_settings "$work/demo-pub" demo-pub "${port_of[a]}"
(cd "$work/demo-pub" && exec "$bin/wharfkeepd" --dir "$work/demo-pub" -D119 > agent.log 2>&1) &
pid_of[demo-pub]=$!
agent_settings "$work/demo-req" demo-req "${port_of[b]}"
(cd "$work/demo-req" && exec "$bin/wharfkeepd" --dir "$work/demo-req" -D119 > agent.log 2>&1) &
pid_of[demo-req]=$!
wait_for "$work/center-a/center.log" "event=registered node=demo-pub" 15 || die "demo-pub did not register on a"
wait_for "$work/center-b/center.log" "event=registered node=demo-req" 15 || die "demo-req did not register on b"
wait_for "$work/demo-req/agent.log" "Listen() OK! Port=$offer_port" 15 ||
    die "demo-req does not offer demo-pub's service: $(grep -F list-sent "$work/center-b/center.log" | tail -2)"
detail "Center b sent demo-req a list with demo-pub/upper, a node Center a holds"

say "Round trip across Centers: client -> demo-req -> Center b -> Center a -> demo-pub -> service"
round_trip "$offer_port" 256 "Hello across Centers! " || die "the round trip failed"
wait_for "$work/center-b/center.log" "event=session-end" 10 || true
grep -E "event=(session-relaying|session-end)" "$work/center-b/center.log" | cut -d' ' -f2- | sed 's/^/    b: /'
grep -E "event=(session-relaying|session-end)" "$work/center-a/center.log" | cut -d' ' -f2- | sed 's/^/    a: /'

say "Center b's status: its peers and the registry"
http_get "${status_of[b]}" /status | sed -n '/"cluster"/,/^    }/p'

say "Stopping Center a (SIGTERM): its names leave the registry"
stop_one center-a
wait_for "$work/center-b/center.log" "event=cluster-link-lost center=center-a" 10 || true
detail "$(grep -F 'event=cluster-link-lost center=center-a' "$work/center-b/center.log" | head -1 | cut -d' ' -f2-)"

say "demo-pub moves on to Center c"
stop_one demo-pub
agent_settings "$work/demo-pub" demo-pub "${port_of[c]}"
(cd "$work/demo-pub" && exec "$bin/wharfkeepd" --dir "$work/demo-pub" -D119 > agent-c.log 2>&1) &
pid_of[demo-pub]=$!
wait_for "$work/center-c/center.log" "event=registered node=demo-pub" 20 || die "demo-pub did not register on c: $(grep -F demo-pub "$work/center-c/center.log" | tail -3)"
detail "$(grep -F 'event=registered node=demo-pub' "$work/center-c/center.log" | cut -d' ' -f2-)"

say "Round trip again, now across Centers b and c"
# demo-req stopped offering the service while demo-pub was away; it listens again once Center b
# lists demo-pub on Center c.
listens() { grep -cF "Listen() OK! Port=$offer_port" "$work/demo-req/agent.log" || true; }
for ((i = 0; i < 200 && $(listens) < 2; i++)); do sleep 0.1; done
[ "$(listens)" -ge 2 ] || die "demo-req does not offer demo-pub's service again"
round_trip "$offer_port" 64 "Hello again! " || die "the round trip through Center c failed"

say "Stopping everything (SIGTERM)"
stop_all
detail "cluster demo finished"
