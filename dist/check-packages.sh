#!/usr/bin/env bash
# Checks the Debian packages of a tree configured with -DCMAKE_INSTALL_PREFIX=/usr: builds them
# with cpack, unpacks them into a temporary root, compares the files with the install layout,
# verifies the systemd units, and runs the unpacked programs.
# Usage: dist/check-packages.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: dist/check-packages.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check-packages: FAIL: $*" >&2; exit 1; }

rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
root=$work/root
mkdir -p "$root"
shopt -s nullglob
debs=("$build"/packages/*.deb)
[ ${#debs[@]} -gt 0 ] || fail "no package built"
for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$root"
    echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done

# Exactly the install layout: every expected file, and nothing else.
expected=(
    usr/bin/wharfkeepd
    usr/lib/systemd/system/wharfkeepd.service
    usr/share/man/man8/wharfkeepd.8.gz
)
if [ -e "$build/bin/wharfkeep" ]; then
    expected+=(usr/bin/wharfkeep usr/share/applications/wharfkeep.desktop
        usr/share/man/man1/wharfkeep.1.gz usr/share/wharfkeep/autostart/wharfkeep.desktop)
    for size in 16 22 24 32 48 64 128 256; do
        expected+=(usr/share/icons/hicolor/${size}x${size}/apps/wharfkeep.png)
    done
fi
if [ -e "$build/bin/wharfcenter" ]; then
    expected+=(usr/bin/wharfcenter usr/lib/systemd/system/wharfcenter.service
        usr/share/man/man8/wharfcenter.8.gz)
fi
diff <(printf '%s\n' "${expected[@]}" | sort) <(cd "$root" && find . -type f -printf '%P\n' | sort) ||
    fail "packaged files differ from the install layout (< expected, > packaged)"
echo "layout: ${#expected[@]} files as expected"

# Units: verified against the unpacked programs and man pages (ExecStart points into the root).
for unit in "$root"/usr/lib/systemd/system/*.service; do
    sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$work/$(basename "$unit")"
    grep -q '^ExecStart=/usr/bin/' "$unit" || fail "$(basename "$unit"): ExecStart is not in /usr/bin"
    MANPATH=$root/usr/share/man systemd-analyze verify "$work/$(basename "$unit")" ||
        fail "systemd-analyze verify $(basename "$unit")"
done
echo "units: systemd-analyze verify passed"
if command -v desktop-file-validate >/dev/null && [ -e "$root/usr/share/applications/wharfkeep.desktop" ]; then
    desktop-file-validate "$root/usr/share/applications/wharfkeep.desktop" || fail "desktop entry"
    echo "desktop entry: valid"
fi
for page in "$root"/usr/share/man/man*/*.gz; do
    warnings=$(zcat "$page" | groff -k -man -ww -Tutf8 -z 2>&1) || true
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done
echo "man pages: no groff warnings"

# The unpacked daemon with --dir: settings land there, SIGTERM ends it in order.
state=$work/state/wharfkeepd
"$root/usr/bin/wharfkeepd" -D119 --dir "$state" >"$work/agent.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q "CurrentDir=$state" "$work/agent.out" && break; sleep 0.1; done
grep -q "CurrentDir=$state" "$work/agent.out" || fail "wharfkeepd --dir: no CurrentDir=$state"
kill -TERM "${pids[-1]}"
wait "${pids[-1]}" || fail "wharfkeepd did not exit with status 0"
for f in SkerlinClient.ini PublicService.ini ConnectService.ini; do
    [ -s "$state/$f" ] || fail "wharfkeepd --dir did not write $f"
done
echo "wharfkeepd --dir: settings written in $state, exit status 0"
if [ -x "$root/usr/bin/wharfcenter" ]; then
    bash "$here/session-check.sh" "$root/usr/bin"
fi
echo "check-packages: OK"
