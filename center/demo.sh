#!/usr/bin/env bash
# A whole Wharfkeep network on this machine: one wharfcenter, two wharfkeepd in their own
# temporary directories, a small local service, and a client round trip through
#   client -> wharfkeepd "demo-req" -> wharfcenter -> wharfkeepd "demo-pub" -> service,
# then one answer of the Center's status port. Everything runs on 127.0.0.1 and is stopped
# at the end (or, with --keep, on Ctrl-C). First it builds the three programs in ./build
# (--build-dir DIR for another folder, --no-build to use what is there). With --tls the
# agents and the Center speak mutual TLS, with certificates made by "wharfcenter cert".
#
#   bash center/demo.sh [--keep] [--tls] [--no-build] [--build-dir DIR]
set -euo pipefail

keep=0
build=1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=../dist/localnet.sh
source "$root/dist/localnet.sh"
build_dir="$root/build"
tls=0
usage() { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; }
bad_usage() { printf 'demo: %s\n' "$*" >&2; usage >&2; exit 2; }
while [ $# -gt 0 ]; do
    case "$1" in
    --keep) keep=1 ;;
    --tls) tls=1 ;;
    --no-build) build=0 ;;
    --build-dir)
        [ $# -ge 2 ] && [ -n "$2" ] && [ "${2#-}" = "$2" ] || bad_usage "--build-dir needs a directory"
        build_dir=$2
        shift ;;
    --build-dir=*)
        build_dir=${1#--build-dir=}
        [ -n "$build_dir" ] || bad_usage "--build-dir needs a directory" ;;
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
die() { printf '\ndemo: %s\n' "$*" >&2; exit 1; }

for tool in cmake python3; do
    command -v "$tool" > /dev/null || die "$tool is missing (see the README's apt-get line)"
done

if [ "$build" = 1 ]; then
    jobs=$(nproc 2> /dev/null || echo 2)
    say "Building wharfcenter, wharfkeepd and wharfkeep in $build_dir with $jobs jobs"
    detail "The first build takes a few minutes (about 4 on two cores); later runs build only"
    detail "what changed. The full log goes to $build_dir/demo-build.log."
    mkdir -p "$build_dir"
    : > "$build_dir/demo-build.log"
    if [ ! -f "$build_dir/CMakeCache.txt" ]; then
        configure=(cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
        if ! "${configure[@]}" > "$build_dir/demo-build.log" 2>&1; then
            # Without Qt Widgets there is no desktop agent; the network needs only the other two.
            grep -q "Qt6Widgets" "$build_dir/demo-build.log" ||
                { tail -20 "$build_dir/demo-build.log"; die "cmake failed"; }
            rm -f "$build_dir/CMakeCache.txt"
            "${configure[@]}" -DWK_BUILD_GUI=OFF > "$build_dir/demo-build.log" 2>&1 ||
                { tail -20 "$build_dir/demo-build.log"; die "cmake failed"; }
            detail "Qt Widgets is not installed: building without the desktop agent wharfkeep"
        fi
    fi
    targets=(wharfcenter wharfkeepd)
    grep -q '^WK_BUILD_GUI:BOOL=ON$' "$build_dir/CMakeCache.txt" && targets+=(wharfkeep)
    # Ninja prints one progress line per step when its output is not a terminal.
    cmake --build "$build_dir" --parallel "$jobs" --target "${targets[@]}" 2>&1 |
        tee -a "$build_dir/demo-build.log" | sed -u 's/^/    /' ||
        die "build failed (log: $build_dir/demo-build.log)"
    detail "built: ${targets[*]} in $build_dir/bin"
fi
bin="$build_dir/bin"
[ -x "$bin/wharfcenter" ] && [ -x "$bin/wharfkeepd" ] || die "no programs in $bin: build first"

work=$(mktemp -d "${TMPDIR:-/tmp}/wharfkeep-demo.XXXXXX")
pids=()
stop_all() { # SIGTERM, and SIGKILL for whatever still runs 10 s later
    stop_pids 10 "${pids[@]}"
    pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

center_port=$(free_port)
status_port=$(free_port)
service_port=$(free_port)
offer_port=$(free_port)
mkdir -p "$work/center" "$work/pub" "$work/req"
cp "$bin/wharfcenter" "$work/center/"
cp "$bin/wharfkeepd" "$work/pub/"
cp "$bin/wharfkeepd" "$work/req/"

say "Starting the local service \"upper\" on 127.0.0.1:$service_port (returns what it gets, in upper case)"
start_upper_service "$service_port" "$work/service.log"
pids+=($!)

if [ "$tls" = 1 ]; then
    say "Making the certificates with wharfcenter cert ($work/pki)"
    pki="$work/pki"
    cert() { "$bin/wharfcenter" cert "$@" | sed 's/^/    /'; }
    cert ca --ca "$pki" --name "Wharfkeep demo CA" || die "no CA"
    cert center 127.0.0.1,localhost --ca "$pki" --out "$work/center" || die "no Center certificate"
    cert revoke --ca "$pki" || die "no revocation list"
    cert node demo-pub --ca "$pki" --out "$work/pub" || die "no certificate for demo-pub"
    cert node demo-req --ca "$pki" --out "$work/req" || die "no certificate for demo-req"
fi

say "Starting wharfcenter on 127.0.0.1:$center_port ($work/center)"
printf '[CENTER]\nPORT=%s\nBIND=127.0.0.1\nSTATUSPORT=%s\n' "$center_port" "$status_port" \
    > "$work/center/wharfcenter.ini"
if [ "$tls" = 1 ]; then
    printf '[TLS]\nCERTIFICATE=center.crt\nKEY=center.key\nCA=%s\nCRL=%s\nPLAIN=no\n' \
        "$pki/ca.crt" "$pki/revoked.crl" >> "$work/center/wharfcenter.ini"
    detail "wharfcenter.ini [TLS]: CERTIFICATE=center.crt KEY=center.key CA=ca.crt CRL=revoked.crl PLAIN=no"
fi
"$work/center/wharfcenter" > "$work/center/center.log" 2>&1 &
pids+=($!)
wait_for "$work/center/center.log" "event=started" 10 || die "the Center did not start: $(cat "$work/center/center.log")"
detail "wharfcenter.ini: PORT=$center_port BIND=127.0.0.1 STATUSPORT=$status_port (127.0.0.1 only)"

say "Starting wharfkeepd \"demo-pub\", publishing \"upper\" ($work/pub)"
agent_settings "$work/pub" demo-pub "$center_port"
[ "$tls" = 1 ] && printf '[TLS]\nON=1\n' >> "$work/pub/SkerlinClient.ini"
publish_service "$work/pub" upper "$service_port"
"$work/pub/wharfkeepd" -D119 > "$work/pub/agent.log" 2>&1 &
pids+=($!)
wait_for "$work/center/center.log" "event=registered node=demo-pub" 10 || die "demo-pub did not register"
detail "$(grep -F "event=registered node=demo-pub" "$work/center/center.log" | cut -d' ' -f2-)"

say "Starting wharfkeepd \"demo-req\", offering demo-pub's \"upper\" on 127.0.0.1:$offer_port ($work/req)"
agent_settings "$work/req" demo-req "$center_port"
[ "$tls" = 1 ] && printf '[TLS]\nON=1\n' >> "$work/req/SkerlinClient.ini"
offer_service "$work/req" demo-pub upper "$offer_port"
"$work/req/wharfkeepd" -D119 > "$work/req/agent.log" 2>&1 &
pids+=($!)
wait_for "$work/center/center.log" "event=registered node=demo-req" 10 || die "demo-req did not register"
wait_for "$work/req/agent.log" "Listen() OK! Port=$offer_port" 10 || die "demo-req does not offer the service"
detail "$(grep -F "event=list-sent node=demo-req" "$work/center/center.log" | tail -1 | cut -d' ' -f2-)"
detail "demo-req listens on 127.0.0.1:$offer_port for demo-pub/upper"

say "Client round trip: 127.0.0.1:$offer_port -> demo-req -> wharfcenter -> demo-pub -> service"
round_trip "$offer_port" 256 "Hello through Wharfkeep! " || die "the round trip failed"

wait_for "$work/center/center.log" "event=session-end" 10 || true
say "What the Center logged for the session"
grep -E "event=(setup|session)" "$work/center/center.log" | cut -d' ' -f2- | sed 's/^/    /'

say "The Center's status port: GET http://127.0.0.1:$status_port/status"
http_get "$status_port" /status || die "the status port did not answer"

if [ "$keep" = 1 ]; then
    say "The network keeps running; press Ctrl-C to stop it"
    detail "client port:  127.0.0.1:$offer_port  (e.g. python3 -c 'import socket; ...' or nc)"
    detail "status port:  http://127.0.0.1:$status_port/status and /metrics"
    detail "Center log:   $work/center/center.log"
    detail "agent logs:   $work/pub/agent.log, $work/req/agent.log"
    while kill -0 "${pids[1]}" 2> /dev/null; do sleep 1; done
fi

say "Stopping everything (SIGTERM)"
stop_all
detail "$(tail -1 "$work/center/center.log" | cut -d' ' -f2-)"
detail "demo finished"
