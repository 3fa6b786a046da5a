#!/usr/bin/env bash
# One session through installed programs: wharfcenter and two wharfkeepd (each with --dir),
# a local service, a client round trip and the Center's status port, then SIGTERM to all and
# exit status 0 from each.
# Usage: dist/session-check.sh BINDIR   (e.g. the usr/bin of an unpacked package root)
set -euo pipefail
bin=$(cd "${1:?usage: dist/session-check.sh BINDIR}" && pwd)
# shellcheck source=localnet.sh
source "$(dirname "${BASH_SOURCE[0]}")/localnet.sh"
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "session-check: FAIL: $*" >&2
    for log in "$work"/*.log; do echo "--- $log" >&2; tail -20 "$log" >&2; done
    exit 1
}

center_port=$(free_port)
status_port=$(free_port)
service_port=$(free_port)
offer_port=$(free_port)
mkdir -p "$work/pub" "$work/req" "$work/center"

start_upper_service "$service_port" "$work/service.log"
service_pid=$!
pids+=($service_pid)

"$bin/wharfcenter" --dir "$work/center" --port "$center_port" --bind 127.0.0.1 \
    --statusport "$status_port" >"$work/center.log" 2>&1 &
pids+=($!)
wait_for "$work/center.log" "event=started" 10 || fail "wharfcenter did not start"

agent_settings "$work/pub" check-pub "$center_port"
publish_service "$work/pub" upper "$service_port"
"$bin/wharfkeepd" -D119 --dir "$work/pub" >"$work/pub.log" 2>&1 &
pids+=($!)
agent_settings "$work/req" check-req "$center_port"
offer_service "$work/req" check-pub upper "$offer_port"
"$bin/wharfkeepd" -D119 --dir "$work/req" >"$work/req.log" 2>&1 &
pids+=($!)
wait_for "$work/pub.log" "CurrentDir=$work/pub" 10 || fail "check-pub does not use --dir"
wait_for "$work/center.log" "event=registered node=check-pub" 10 || fail "check-pub did not register"
wait_for "$work/center.log" "event=registered node=check-req" 10 || fail "check-req did not register"
wait_for "$work/req.log" "Listen() OK! Port=$offer_port" 10 || fail "check-req does not offer the service"

round_trip "$offer_port" 64 "through the installed programs " >"$work/client.log" ||
    fail "round trip"
wait_for "$work/center.log" "event=session-end" 10 || fail "the Center logged no session end"
http_get "$status_port" /status >"$work/status.log" || fail "the status port did not answer"
grep -qF '"name": "check-pub"' "$work/status.log" || fail "the status answer lacks check-pub"

# Everything but the service ends in order on SIGTERM.
for pid in "${pids[@]}"; do
    [ "$pid" = "$service_pid" ] || kill -TERM "$pid"
done
for pid in "${pids[@]}"; do
    [ "$pid" = "$service_pid" ] && continue
    wait "$pid" || fail "process $pid exited with status $?"
done
pids=("$service_pid")
[ -s "$work/pub/PublicService.ini" ] || fail "check-pub did not keep its settings in --dir"
echo "session: 64 KiB round trip through the unpacked wharfcenter and two wharfkeepd --dir, GET /status"
