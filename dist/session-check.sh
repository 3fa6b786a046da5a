#!/usr/bin/env bash
# One session through installed programs: wharfcenter and two wharfkeepd (each with --dir),
# a local service and a client round trip, then SIGTERM to all and exit status 0 from each.
# Usage: dist/session-check.sh BINDIR   (e.g. the usr/bin of an unpacked package root)
set -euo pipefail
bin=$(cd "${1:?usage: dist/session-check.sh BINDIR}" && pwd)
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
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for() { # file text seconds
    local i
    for ((i = 0; i < $3 * 10; i++)); do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

center_port=$(free_port)
service_port=$(free_port)
offer_port=$(free_port)
mkdir -p "$work/pub" "$work/req"

python3 -u - "$service_port" >"$work/service.log" 2>&1 <<'PY' &
import socket, sys, threading
server = socket.create_server(("127.0.0.1", int(sys.argv[1])))
def serve(conn):
    with conn:
        while data := conn.recv(65536):
            conn.sendall(data.upper())
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
service_pid=$!
pids+=($service_pid)

"$bin/wharfcenter" --dir "$work/center" --port "$center_port" --bind 127.0.0.1 >"$work/center.log" 2>&1 &
pids+=($!)
wait_for "$work/center.log" "event=listening" 10 || fail "wharfcenter did not start"

printf '[SYSTEM]\nNODENAME=check-pub\nHOSTNAME=127.0.0.1\nPORT=%s\n' "$center_port" >"$work/pub/SkerlinClient.ini"
printf '[SYSTEM]\nCOUNT=1\n[SERVICE0]\nSERVICENAME=upper\nPORT=%s\n' "$service_port" >"$work/pub/PublicService.ini"
"$bin/wharfkeepd" -D119 --dir "$work/pub" >"$work/pub.log" 2>&1 &
pids+=($!)
printf '[SYSTEM]\nNODENAME=check-req\nHOSTNAME=127.0.0.1\nPORT=%s\n' "$center_port" >"$work/req/SkerlinClient.ini"
printf '[SYSTEM]\nCOUNT=1\n[SERVICE0]\nNODENAME=check-pub\nSERVICENAME=upper\nPORT=%s\n' "$offer_port" >"$work/req/ConnectService.ini"
"$bin/wharfkeepd" -D119 --dir "$work/req" >"$work/req.log" 2>&1 &
pids+=($!)
wait_for "$work/pub.log" "CurrentDir=$work/pub" 10 || fail "check-pub does not use --dir"
wait_for "$work/center.log" "event=registered node=check-pub" 10 || fail "check-pub did not register"
wait_for "$work/center.log" "event=registered node=check-req" 10 || fail "check-req did not register"
wait_for "$work/req.log" "Listen() OK! Port=$offer_port" 10 || fail "check-req does not offer the service"

python3 - "$offer_port" <<'PY' || fail "round trip"
import os, socket, sys
payload = b"through the installed programs " + os.urandom(64 * 1024)
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20) as c:
    c.sendall(payload)
    got = bytearray()
    while len(got) < len(payload):
        chunk = c.recv(65536)
        if not chunk:
            break
        got += chunk
sys.exit(0 if bytes(got) == payload.upper() else 1)
PY
wait_for "$work/center.log" "event=session-end" 10 || fail "the Center logged no session end"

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
echo "session: 64 KiB round trip through the unpacked wharfcenter and two wharfkeepd --dir"
