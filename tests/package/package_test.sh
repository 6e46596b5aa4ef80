#!/usr/bin/env bash
# The Debian package as a user gets it: built with CPack from this build,
# unpacked with dpkg-deb -x into a temporary directory, its desktop entry
# valid, and its programs started from there, finding the packaged simulated
# device beside them through the links on the PATH.
#   package_test.sh <build dir>
set -euo pipefail
build="$1"
work="$(mktemp -d)"
window=""
cleanup() {
    [ -n "$window" ] && kill "$window" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
deb="$(ls "$work"/out/*.deb)"
root="$work/root"
dpkg-deb -x "$deb" "$root"

app="$root/usr/lib/uvc-capture"
for file in uvc-capture uvccap uvccap-sim libcapture_sdk.so "Korimo Logo.png"; do
    [ -f "$app/$file" ] || fail "$file is not in /usr/lib/uvc-capture"
done
for command in uvc-capture uvccap uvccap-sim; do
    [ -L "$root/usr/bin/$command" ] || fail "/usr/bin/$command is not a link"
    [ "$(readlink -f "$root/usr/bin/$command")" = "$(readlink -f "$app/$command")" ] || fail "/usr/bin/$command points elsewhere"
done
# A man page for each command on the PATH and for the station plan, compressed,
# and the documents every Debian package carries.
for page in man1/uvc-capture.1 man1/uvccap.1 man1/uvccap-sim.1 man5/uvccap-station.5; do
    gzip -t "$root/usr/share/man/$page.gz" 2>/dev/null || fail "no man page $page.gz"
done
[ -f "$root/usr/share/doc/uvc-capture/copyright" ] || fail "no copyright file"
zcat "$root/usr/share/doc/uvc-capture/changelog.gz" | head -1 | grep -q "^uvc-capture ($(dpkg-deb -f "$deb" Version))" ||
    fail "the changelog does not begin with the package's version"
# Debian's own checks: no error and no warning (informational notes aside).
command -v lintian >/dev/null || fail "lintian is not installed (scripts/test installs it)"
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log" >&2; fail "lintian"; }
if grep -E '^[EW]: ' "$work/lintian.log" >&2; then
    fail "lintian reports errors or warnings"
fi
# The device lock's folder, root's alone, and the models' lock files: made at
# boot by systemd-tmpfiles, and at install by the postinst.
tmpfiles="$root/usr/lib/tmpfiles.d/uvc-capture.conf"
[ -f "$tmpfiles" ] || fail "no tmpfiles.d entry for the device lock"
grep -qx 'd /run/lock/uvccap 0755 root root -' "$tmpfiles" || fail "the tmpfiles.d entry does not make /run/lock/uvccap root's, mode 0755"
[ "$(grep -c '^f /run/lock/uvccap/uvccap-[0-9A-F]\{4\}-[0-9A-F]\{4\}\.lock 0666 root root -$' "$tmpfiles")" -eq 2 ] ||
    fail "the tmpfiles.d entry does not make the two models' lock files"
dpkg-deb -e "$deb" "$work/control"
[ -x "$work/control/postinst" ] || fail "no postinst"
grep -q 'systemd-tmpfiles --create uvc-capture.conf' "$work/control/postinst" || fail "the postinst does not make the lock folder"
sh -n "$work/control/postinst" || fail "the postinst is not a valid shell script"
desktop="$root/usr/share/applications/uvc-capture.desktop"
desktop-file-validate "$desktop" || fail "desktop entry does not validate"
icon="$(sed -n 's/^Icon=//p' "$desktop")"
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "icon $icon is not installed"
cmp -s "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" "$app/Korimo Logo.png" && fail "the icon is the logo"
# Nothing may point back into the build: the package must stand alone.
if readelf -d "$app/uvc-capture" "$app/uvccap" | grep -E 'R(UN)?PATH' | grep -q "$build"; then
    fail "a program keeps a path into the build directory"
fi

export UVCCAP_SIM_STATE="$work/sim.state" UVCCAP_SIM_LATENCY=zero XDG_RUNTIME_DIR="$work/runtime" \
    UVCCAP_LOCK_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# The command-line tool through its link reaches the packaged simulated device.
"$root/usr/bin/uvccap" --json info >"$work/info.json" || fail "uvccap info exit $?"
grep -q '"capture_version": "V1.02.0007"' "$work/info.json" || fail "uvccap info: $(cat "$work/info.json")"

# The window starts from there, under the offscreen platform, and keeps running.
QT_QPA_PLATFORM=offscreen "$root/usr/bin/uvc-capture" >"$work/window.log" 2>&1 &
window=$!
for _ in $(seq 50); do
    grep -q "$app/uvc-capture" "/proc/$window/maps" 2>/dev/null && break
    sleep 0.1
done
sleep 2
kill -0 "$window" 2>/dev/null || { cat "$work/window.log" >&2; fail "the window did not keep running"; }
grep -q "$app/uvc-capture" "/proc/$window/maps" || fail "the window is not the packaged program"
grep -q "libQt5Widgets" "/proc/$window/maps" || fail "the window did not load Qt Widgets"
# The window's own options.
QT_QPA_PLATFORM=offscreen "$root/usr/bin/uvc-capture" --help | grep -q -- "--all-pages" || fail "--help does not list --all-pages"
QT_QPA_PLATFORM=offscreen "$root/usr/bin/uvc-capture" --version | grep -q "uvc-capture 1.03" || fail "--version"
echo "package test passed: $(basename "$deb")"
