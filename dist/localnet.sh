# Shell helpers for a Wharfkeep network on 127.0.0.1, sourced by center/demo.sh and
# dist/session-check.sh: free ports, bounded waits for log lines, the agents' settings files,
# a local upper-case echo service, a client round trip through it and one status request.
# Needs bash and python3; every wait and every socket has a time limit.

# A port nobody listens on now (the kernel's pick, released at once).
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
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
# that the upper-case echo comes back byte for byte (20 s at most); prints what it saw.
round_trip() {
    python3 - "$1" "$2" "$3" << 'PY'
import hashlib, os, socket, sys, time
payload = sys.argv[3].encode() + os.urandom(int(sys.argv[2]) * 1024)
expected = payload.upper()
start = time.monotonic()
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20) as c:
    c.sendall(payload)
    got = bytearray()
    while len(got) < len(expected):
        chunk = c.recv(65536)
        if not chunk:
            break
        got += chunk
elapsed = time.monotonic() - start
print("    sent     %7d bytes  sha256 %s" % (len(payload), hashlib.sha256(payload).hexdigest()[:16]))
print("    received %7d bytes  sha256 %s" % (len(got), hashlib.sha256(got).hexdigest()[:16]))
print("    first bytes back: %r" % bytes(got[:24]))
if bytes(got) != expected:
    print("    MISMATCH: the reply is not the upper-case payload")
    sys.exit(1)
print("    reply matches the upper-case payload byte for byte (%.0f ms)" % (elapsed * 1000))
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
