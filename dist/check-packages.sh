#!/usr/bin/env bash
# Checks the Debian packages of a build tree (any install prefix: packages install under /usr):
# builds them with cpack, runs lintian on them (errors fail), unpacks them into a temporary root,
# compares the files with the install layout, verifies the systemd units, the example settings
# and the copyright and changelog files, and runs the unpacked programs. As root on a machine
# with dpkg and systemd's tools, and none of the packages installed, it also installs them,
# enables the units, reinstalls, purges, and checks that nothing is left behind.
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

# Errors fail; warnings are printed. Those left on purpose: initial-upload-closes-no-bugs (the
# packages are not uploaded to Debian, so no ITP bug exists to close).
command -v lintian >/dev/null || fail "lintian is missing (apt-get install lintian)"
status=0
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" >"$work/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
[ "$status" = 0 ] || fail "lintian (errors above)"
echo "lintian: no errors"

# Exactly the install layout: every expected file, and nothing else.
packages=(wharfkeepd)
expected=(
    usr/bin/wharfkeepd
    usr/lib/systemd/system/wharfkeepd.service
    usr/share/man/man8/wharfkeepd.8.gz
)
if [ -e "$build/bin/wharfkeep" ]; then
    packages+=(wharfkeep)
    expected+=(usr/bin/wharfkeep usr/share/applications/wharfkeep.desktop
        usr/share/man/man1/wharfkeep.1.gz usr/share/wharfkeep/autostart/wharfkeep.desktop)
    for size in 16 22 24 32 48 64 128 256; do
        expected+=(usr/share/icons/hicolor/${size}x${size}/apps/wharfkeep.png)
    done
fi
if [ -e "$build/bin/wharfcenter" ]; then
    packages+=(wharfcenter)
    expected+=(usr/bin/wharfcenter usr/lib/systemd/system/wharfcenter.service
        usr/share/man/man8/wharfcenter.8.gz usr/share/doc/wharfcenter/examples/wharfcenter.ini)
fi
for package in "${packages[@]}"; do
    expected+=(usr/share/doc/$package/copyright usr/share/doc/$package/changelog.Debian.gz)
done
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
    desktop-file-validate "$root/usr/share/wharfkeep/autostart/wharfkeep.desktop" ||
        fail "autostart entry"
    echo "desktop entries: valid"
fi
for page in "$root"/usr/share/man/man*/*.gz; do
    warnings=$(zcat "$page" | groff -k -man -ww -Tutf8 -z 2>&1) || true
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done
echo "man pages: no groff warnings"

# Each package's changelog is the one dpkg reads, for the package's own version.
for deb in "${debs[@]}"; do
    package=$(dpkg-deb -f "$deb" Package)
    changelog=$root/usr/share/doc/$package/changelog.Debian.gz
    version=$(zcat "$changelog" | dpkg-parsechangelog -l- -SVersion) ||
        fail "$package: changelog.Debian.gz does not parse"
    [ "$version" = "$(dpkg-deb -f "$deb" Version)" ] ||
        fail "$package: changelog version $version, package version $(dpkg-deb -f "$deb" Version)"
    head -1 "$root/usr/share/doc/$package/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
        fail "$package: copyright is not in the machine-readable format"
done
echo "docs: copyright and changelog.Debian.gz of ${#debs[@]} packages"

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
    # The example's values are the defaults: with every [CENTER] key taken in (the port made
    # free), the Center starts.
    example=$work/state/wharfcenter
    mkdir -p "$example"
    sed 's/^;\([A-Z]*=\)/\1/; s/^PORT=55000$/PORT=0/' \
        "$root/usr/share/doc/wharfcenter/examples/wharfcenter.ini" >"$example/wharfcenter.ini"
    [ "$(grep -cE '^(PORT|BIND|RELAYPORTS|PROBEINTERVAL|PROBETIMEOUT|SETUPTIMEOUT|MAXNODES|MAXPENDING|MAXUNREGISTERED|STATUSPORT|STATUSBIND)=' \
        "$example/wharfcenter.ini")" = 11 ] || fail "the example lacks a [CENTER] key"
    grep -q '^PORT=0$' "$example/wharfcenter.ini" || fail "the example has no ;PORT=55000 line"
    "$root/usr/bin/wharfcenter" --dir "$example" >"$work/center.out" 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do grep -q "event=started" "$work/center.out" && break; sleep 0.1; done
    grep -q "event=started" "$work/center.out" || fail "wharfcenter with the example: $(cat "$work/center.out")"
    # A reload reads the example again and changes nothing.
    kill -HUP "${pids[-1]}"
    for _ in $(seq 50); do grep -q "event=reloaded" "$work/center.out" && break; sleep 0.1; done
    grep -q "event=reloaded changed=none" "$work/center.out" || fail "wharfcenter did not reload: $(cat "$work/center.out")"
    kill -TERM "${pids[-1]}"
    wait "${pids[-1]}" || fail "wharfcenter with the example did not exit with status 0"
    echo "example wharfcenter.ini: accepted"
    bash "$here/session-check.sh" "$root/usr/bin"
fi

# Install, enable, reinstall, purge: what the maintainer scripts leave behind. Only as root,
# and never over packages this machine already has.
leftovers() { # the packages' units in systemd's and deb-systemd-helper's state, and state dirs
    find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
        /var/lib/systemd/deb-systemd-helper-masked /var/lib /var/lib/private -maxdepth 2 \
        \( -name 'wharfkeepd*' -o -name 'wharfcenter*' \) 2>/dev/null || true
}
installed=""
for package in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qv 'not-installed'; then
        installed+=" $package"
    fi
done
if [ "$(id -u)" != 0 ] || ! command -v systemctl deb-systemd-helper dpkg >/dev/null; then
    echo "install and purge: skipped (needs root, dpkg, systemctl and deb-systemd-helper)"
elif [ -n "$installed" ]; then
    echo "install and purge: skipped (already installed here:$installed)"
elif [ -n "$(leftovers)" ]; then
    fail "before installing, this machine already has: $(leftovers)"
else
    purge() { dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1; }
    trap 'purge || true; cleanup' EXIT
    dpkg -i "${debs[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
    units=(wharfkeepd.service)
    [ -x "$root/usr/bin/wharfcenter" ] && units+=(wharfcenter.service)
    for unit in "${units[@]}"; do
        [ ! -e "/etc/systemd/system/multi-user.target.wants/$unit" ] ||
            fail "$unit is enabled by the installation"
    done
    systemctl enable "${units[@]}" >"$work/enable.log" 2>&1 || { cat "$work/enable.log"; fail "systemctl enable"; }
    # An upgrade keeps what the admin enabled.
    dpkg -i "${debs[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i (again)"; }
    for unit in "${units[@]}"; do
        [ -L "/etc/systemd/system/multi-user.target.wants/$unit" ] ||
            fail "$unit is no longer enabled after reinstalling"
    done
    # What the service would have kept, as systemd keeps it for a dynamic user.
    mkdir -p /var/lib/private/wharfkeepd
    ln -sfn private/wharfkeepd /var/lib/wharfkeepd
    purge || { cat "$work/purge.log"; fail "dpkg --purge"; }
    trap cleanup EXIT
    left=$(leftovers)
    [ -z "$left" ] || fail "left behind after purge: $left"
    for file in "${expected[@]}"; do
        [ ! -e "/$file" ] || fail "/$file is left behind after purge"
    done
    echo "install, enable, reinstall, purge: ${#units[@]} units enabled and kept, nothing left behind"
fi
echo "check-packages: OK"
