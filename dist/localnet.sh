# Shell helpers for a Wharfkeep network on 127.0.0.1, sourced by center/demo.sh,
# center/cluster-demo.sh, dist/session-check.sh and tests/gui/screenshots.sh: free ports, the
# end of the processes started, bounded waits for log lines, the agents' settings files,
# a local upper-case echo service, a client round trip through it and one status request.
# Needs bash and python3; every wait and every socket has a time limit.

# A port nobody listens on now. It is taken below the system's ephemeral range: a port found
# free there stays free until the program told of it listens, whereas one inside the range can
# be handed meanwhile to any outgoing connection of the machine.
free_port() {
    python3 - << 'PY'
import random, socket
try:
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
except (OSError, ValueError, IndexError):
    low = 32768
candidates = [random.randrange(10000, low) for _ in range(100)] if low > 10000 else []
for port in candidates + [0]:
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        print(s.getsockname()[1])
        break
PY
}

# stop_pids SECONDS PID...: SIGTERM to each, in the order given, then SIGKILL to whatever still
# runs SECONDS later; each is reaped.
stop_pids() {
    local seconds=$1 pid i
    shift
    for pid in "$@"; do
        kill -TERM "$pid" 2> /dev/null || true
    done
    for pid in "$@"; do
        for ((i = 0; i < seconds * 10; i++)); do
            kill -0 "$pid" 2> /dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
    done
}

# wait_for FILE TEXT SECONDS: true once FILE holds TEXT, false when SECONDS pass first.
wait_for() {
    local i
    for ((i = 0; i < $3 * 10; i++)); do
        grep -qF -- "$2" "$1" 2> /dev/null && return 0
        sleep 0.1
    done
    return 1
}

# agent_settings DIR NODE CENTER_PORT: SkerlinClient.ini of an agent of the Center on 127.0.0.1.
agent_settings() {
    printf '[SYSTEM]\nNODENAME=%s\nHOSTNAME=127.0.0.1\nPORT=%s\n' "$2" "$3" > "$1/SkerlinClient.ini"
}

# publish_service DIR SERVICE PORT: PublicService.ini publishing 127.0.0.1:PORT as SERVICE.
publish_service() {
    printf '[SYSTEM]\nCOUNT=1\n[SERVICE0]\nSERVICENAME=%s\nPORT=%s\n' "$2" "$3" > "$1/PublicService.ini"
}

# offer_service DIR NODE SERVICE PORT: ConnectService.ini offering NODE's SERVICE on PORT.
offer_service() {
    printf '[SYSTEM]\nCOUNT=1\n[SERVICE0]\nNODENAME=%s\nSERVICENAME=%s\nPORT=%s\n' "$2" "$3" "$4" \
        > "$1/ConnectService.ini"
}

# start_upper_service PORT LOG: in the background (its pid in $!), a service on 127.0.0.1:PORT
# that returns what it gets in upper case; one line per connection in LOG.
start_upper_service() {
    python3 -u - "$1" > "$2" 2>&1 << 'PY' &
import socket, sys, threading
server = socket.create_server(("127.0.0.1", int(sys.argv[1])))
def serve(conn):
    with conn:
        while data := conn.recv(65536):
            conn.sendall(data.upper())
while True:
    conn, peer = server.accept()
    print("connection from %s:%d" % peer[:2], flush=True)
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
}

# round_trip PORT KIB TEXT: sends TEXT and KIB KiB of random bytes to 127.0.0.1:PORT and checks
# that the upper-case echo comes back byte for byte (20 s at most); says what came back.
round_trip() {
    python3 - "$1" "$2" "$3" << 'PY'
import os, socket, sys, time
payload = sys.argv[3].encode() + os.urandom(int(sys.argv[2]) * 1024)
expected = payload.upper()
start = time.monotonic()
got = bytearray()
try:
    with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20) as c:
        c.sendall(payload)
        while len(got) < len(expected):
            chunk = c.recv(65536)
            if not chunk:
                break
            got += chunk
except OSError as e:
    print("    round trip: %s after %d of %d bytes back — FAILED" % (e, len(got), len(payload)))
    sys.exit(1)
elapsed = time.monotonic() - start
if bytes(got) != expected:
    diff = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b),
                min(len(got), len(expected)))
    print("    round trip: sent %d bytes, received %d bytes back, differing from byte %d on — FAILED"
          % (len(payload), len(got), diff))
    sys.exit(1)
head = bytes(got[:len(sys.argv[3])]).decode("ascii", "replace")
print('    round trip: sent %d bytes ("%s" and %s KiB of random bytes),'
      % (len(payload), sys.argv[3], sys.argv[2]))
print('    received the same %d bytes back in upper case ("%s") in %.0f ms — OK'
      % (len(got), head, elapsed * 1000))
PY
}

# http_get PORT PATH: one HTTP GET to 127.0.0.1:PORT (5 s at most); prints the status line and
# the body, a JSON body indented. False unless the answer is 200.
http_get() {
    python3 - "$1" "$2" << 'PY'
import http.client, json, sys
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=5)
conn.request("GET", sys.argv[2])
answer = conn.getresponse()
body = answer.read()
print("    HTTP %d %s (%s)" % (answer.status, answer.reason, answer.getheader("Content-Type")))
try:
    text = json.dumps(json.loads(body), indent=2, ensure_ascii=False)
except ValueError:
    text = body.decode("utf-8", "replace")
for line in text.splitlines():
    print("    " + line)
sys.exit(0 if answer.status == 200 else 1)
PY
}
