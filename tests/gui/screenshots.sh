#!/usr/bin/env bash
# Screenshots of the desktop agent as a user sees it: Xvfb with a window manager (openbox) and
# a notification area (trayer), a real wharfcenter, a wharfkeepd publishing a service and a
# real wharfkeep, driven with xdotool. Writes into OUTDIR:
#   01-offline.png 02-online.png 03-session.png 04-offline-question.png 05-about.png
#   06-failed.png 07-log.png 08-connection-settings.png 09-entry-dialog.png
#   10-hidden-by-a-click.png 11-shown-by-a-click.png, and the icon enlarged in
#   01-tray-offline.png 02-tray-online.png 06-tray-failed.png
# Everything listens on 127.0.0.1 at free ports; every wait is bounded; whatever the script
# started is ended on exit. Needs: apt-get install xvfb openbox trayer xdotool imagemagick
# x11-utils (not needed by the tests).
# Usage: tests/gui/screenshots.sh OUTDIR   (WK_BIN_DIR: the programs, default build/bin)
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
out=$(mkdir -p "$1" && cd "$1" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=${WK_BIN_DIR:-$root/build/bin}
# shellcheck source=dist/localnet.sh
source "$root/dist/localnet.sh"
for tool in Xvfb openbox trayer xdotool import python3; do
    command -v "$tool" > /dev/null || { echo "screenshots: $tool is missing" >&2; exit 1; }
done
# ImageMagick's own converter, by its Debian name.
magick=$(command -v convert-im6.q16 || command -v magick || echo convert)
for program in wharfcenter wharfkeepd wharfkeep; do
    [ -x "$bin/$program" ] || { echo "screenshots: no $bin/$program: build first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/wharfkeep-shots.XXXXXX")
pids=()
stop_all() { # the last started first: the agents before the Center, the X server last
    local reversed=() i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do reversed+=("${pids[i]}"); done
    stop_pids 5 "${reversed[@]}"
    pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
die() { echo "screenshots: $*" >&2; exit 1; }

# The display: Xvfb picks a free number and tells it on a pipe.
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for ((i = 0; i < 100; i++)); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || die "Xvfb did not start: $(cat "$work/xvfb.log")"
DISPLAY=:$(head -1 "$work/display")
export DISPLAY
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb
# The session's own fonts and theme stay out of it: the same pictures on every machine.
export XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_CONFIG_HOME"

openbox > "$work/openbox.log" 2>&1 &
pids+=($!)
trayer --edge top --align right --widthtype request --height 28 --SetDockType true \
    --SetPartialStrut true --transparent false --tint 0x303030 > "$work/trayer.log" 2>&1 &
pids+=($!)
sleep 1

shoot() { # NAME: the whole screen, after what was asked has been drawn
    sleep 0.8
    import -window root "$out/$1.png"
    echo "  $out/$1.png"
}
tray_shot() { # NAME: the notification area's corner, four times as large
    import -window root -crop 48x28+976+0 +repage "$work/tray.png"
    "$magick" "$work/tray.png" -scale 400% "$out/$1.png"
    echo "  $out/$1.png"
}
key() { xdotool key --clearmodifiers "$@"; }
# click X Y: a left click at X, Y inside the main window (placed at 40, 60 below).
click() {
    xdotool mousemove $((40 + $1)) $((60 + $2)) click 1
}

center_port=$(free_port)
service_port=$(free_port)
web_port=$(free_port)
offer_port=$(free_port)
pubweb_port=$(free_port)
mkdir -p "$work/center" "$work/pub" "$work/desk"

start_upper_service "$service_port" "$work/service.log"
pids+=($!)
start_upper_service "$web_port" "$work/web.log"
pids+=($!)
printf '[CENTER]\nPORT=%s\nBIND=127.0.0.1\n' "$center_port" > "$work/center/wharfcenter.ini"
(cd "$work/center" && exec "$bin/wharfcenter" --dir "$work/center" > "$work/center/center.log" 2>&1) &
center_pid=$!
pids+=("$center_pid")
wait_for "$work/center/center.log" "event=started" 10 || die "no Center: $(cat "$work/center/center.log")"

agent_settings "$work/pub" demo-pub "$center_port"
publish_service "$work/pub" upper "$service_port"
# demo-pub also uses the desktop agent's "web": its sessions show in the desktop's session list.
offer_service "$work/pub" desktop web "$pubweb_port"
"$bin/wharfkeepd" -D119 --dir "$work/pub" > "$work/pub/agent.log" 2>&1 &
pids+=($!)
wait_for "$work/center/center.log" "event=registered node=demo-pub" 10 || die "demo-pub did not register"

# The desktop agent publishes "web" and offers demo-pub's "upper" on a local port.
agent_settings "$work/desk" desktop "$center_port"
printf 'ONLINE=0\n' >> "$work/desk/SkerlinClient.ini"
publish_service "$work/desk" web "$web_port"
offer_service "$work/desk" demo-pub upper "$offer_port"
"$bin/wharfkeep" -D119 --dir "$work/desk" > "$work/desk/agent.log" 2>&1 &
pids+=($!)
wait_for "$work/desk/agent.log" "runMainWindow() shown" 15 || die "no window: $(cat "$work/desk/agent.log")"
window=$(xdotool search --sync --limit 1 --name "^Skerrylink Server Agent$")
xdotool windowmove "$window" 40 60
xdotool windowactivate "$window" 2> /dev/null || true
echo "screenshots of wharfkeep on $DISPLAY:"
shoot 01-offline
tray_shot 01-tray-offline

# Online: the switch (left of the connection panel).
click "${SWITCH_X:-77}" "${SWITCH_Y:-92}"
wait_for "$work/center/center.log" "event=registered node=desktop" 10 || die "the desktop agent did not register"
wait_for "$work/desk/agent.log" "Listen() OK! Port=$offer_port" 10 || die "no local offer"
shoot 02-online
tray_shot 02-tray-online

# Live sessions: a client on the offered port, and one through demo-pub to the desktop's own
# "web" that keeps sending, so its row counts bytes and the graph moves; kept open while the
# pictures are taken.
python3 - "$offer_port" > "$work/client.log" 2>&1 << 'PY' &
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"hello through wharfkeep\n")
print(s.recv(100), flush=True)
time.sleep(30)
PY
client_pid=$!
pids+=("$client_pid")
wait_for "$work/client.log" "HELLO" 10 || die "the session did not carry: $(cat "$work/client.log")"
wait_for "$work/pub/agent.log" "Listen() OK! Port=$pubweb_port" 10 || die "demo-pub does not offer web"
python3 - "$pubweb_port" > "$work/webclient.log" 2>&1 << 'PY' &
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.settimeout(1)
end = time.time() + 30
while time.time() < end:
    s.sendall(b"x" * 65536)
    try:
        while s.recv(1 << 20):
            pass
    except socket.timeout:
        pass
    print("sent", flush=True)
PY
webclient_pid=$!
pids+=("$webclient_pid")
wait_for "$work/webclient.log" "sent" 10 || die "the web session did not carry: $(cat "$work/webclient.log")"
sleep 4
shoot 03-session

# Switching off with that session live: the question.
click "${SWITCH_X:-77}" "${SWITCH_Y:-92}"
shoot 04-offline-question
key Escape # "いいえ": stays online
kill -TERM "$client_pid" "$webclient_pid" 2> /dev/null || true

# About box (F1).
xdotool windowactivate --sync "$window" 2> /dev/null || true
key F1
shoot 05-about
key Escape

# The Center goes away: the switch stays on, the reason is shown, the icon says so.
kill -TERM "$center_pid"
wait "$center_pid" 2> /dev/null || true
wait_for "$work/desk/agent.log" "notifyOnClose" 10 || true
shoot 06-failed
tray_shot 06-tray-failed

# The status log.
xdotool windowactivate --sync "$window" 2> /dev/null || true
click "${LOG_X:-384}" "${LOG_Y:-16}"
shoot 07-log
key Escape

# Connection settings (enabled again while offline).
xdotool windowactivate --sync "$window" 2> /dev/null || true
click "${SETTINGS_X:-77}" "${SETTINGS_Y:-150}"
shoot 08-connection-settings
key Escape

# The published-service entry dialog (追加).
xdotool windowactivate --sync "$window" 2> /dev/null || true
click "${ADD_X:-511}" "${ADD_Y:-80}"
shoot 09-entry-dialog
key Escape

# A single click on the icon hides the window, another brings it back.
xdotool mousemove 1011 14 click 1
shoot 10-hidden-by-a-click
xdotool mousemove 1011 14 click 1
shoot 11-shown-by-a-click

# A second start on the same settings directory hands over and ends with 0.
"$bin/wharfkeep" --dir "$work/desk" > "$work/second.log" 2>&1 && second=0 || second=$?
echo "second start on the same directory: exit status $second: $(cat "$work/second.log")"
echo "done"
