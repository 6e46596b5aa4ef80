#!/usr/bin/env bash
# Run by package_test.sh as root inside the throwaway root, with the two
# packages and a stand-in vendor SDK library (standin_sdk.so) in <folder>:
# what a plant's IT does with the packages, from install to purge.
#   in_root.sh <folder>
set -euo pipefail
packages="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }
say() { echo "$*"; }
main_deb="$(ls "$packages"/uvc-capture_*.deb)"
sim_deb="$(ls "$packages"/uvc-capture-simulator_*.deb)"
sdk=/usr/lib/uvc-capture/libcapture_sdk.so
simulator=/usr/lib/uvc-capture/simulator/libcapture_sdk.so
vendor=/opt/vendor/lib/libcapture_sdk.so
export DEBIAN_FRONTEND=noninteractive
mkdir -p -m 1777 /run/lock
# The simulated unit of this run (each user's, by default in their home).
export UVCCAP_SIM_STATE=/tmp/sim.state UVCCAP_SIM_LATENCY=zero

dpkg -i "$main_deb" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg -i uvc-capture"; }
# Alone, the programs have no SDK library: they say where it goes and why.
set +e
out="$(uvccap info 2>&1)"
code=$?
set -e
[ "$code" -eq 6 ] || fail "uvccap info without an SDK library: exit $code ($out)"
echo "$out" | grep -qF "cannot load the SDK library $sdk: there is no such file" || fail "uvccap info without an SDK library: $out"
say "without an SDK library: exit 6, $out"

dpkg -i "$sim_deb" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg -i uvc-capture-simulator"; }
[ "$(readlink -f "$sdk")" = "$simulator" ] || fail "$sdk leads to $(readlink -f "$sdk"), not the simulator"
update-alternatives --query uvc-capture-sdk | grep -qx "Value: $simulator" || fail "the alternative uvc-capture-sdk is not the simulator"

# The lock folder: made by the package, root's, 0755, with the models' files.
[ "$(stat -c '%U %a' /run/lock/uvccap 2>/dev/null)" = "root 755" ] ||
    fail "/run/lock/uvccap is $(stat -c '%U %a' /run/lock/uvccap 2>&1) after the install"
[ "$(ls /run/lock/uvccap | wc -l)" -eq 2 ] || fail "the models' lock files are not in /run/lock/uvccap: $(ls /run/lock/uvccap)"

# Every installed program finds what it links, through /usr/bin's links too.
for program in /usr/bin/uvc-capture /usr/bin/uvccap /usr/bin/uvccap-sim /usr/bin/uvccap-make-samples; do
    if ldd "$program" | grep -q 'not found'; then
        fail "ldd $program: $(ldd "$program" | grep 'not found')"
    fi
done

# The simulated device, named as such.
uvccap --json info >/tmp/info.json || fail "uvccap --json info: exit $? $(cat /tmp/info.json)"
grep -q '"simulated": true' /tmp/info.json || fail "uvccap --json info does not say simulated: $(cat /tmp/info.json)"
uvccap info >/tmp/info.txt || fail "uvccap info: exit $?"
grep -q 'Device: *simulated device' /tmp/info.txt || fail "uvccap info does not say simulated device: $(cat /tmp/info.txt)"
out="$(uvccap --version)"
echo "$out" | grep -qF "SDK library: $sdk -> $simulator (simulated device)" || fail "uvccap --version: $out"
uvccap-sim show >/tmp/show.txt || fail "uvccap-sim show: exit $?"
uvccap-make-samples /tmp/samples >/dev/null || fail "uvccap-make-samples"
uvccap mcu-update --quiet /tmp/samples/mcu_32_v1.3.bin >/dev/null || fail "uvccap mcu-update of a sample image"
say "on the simulated device: $(grep -c . /tmp/show.txt) lines of uvccap-sim show, a sample MCU image updated"
# Without a display: one line, exit 2, no core dump.
set +e
out="$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM uvc-capture 2>&1)"
code=$?
set -e
[ "$code" -eq 2 ] && [ "$(echo "$out" | wc -l)" -eq 1 ] || fail "uvc-capture without a display: exit $code: $out"
out="$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM uvc-capture --help)"
echo "$out" | grep -q -- '--all-pages' || fail "uvc-capture --help without a display: $out"

# The vendor's library, registered higher, is the one the programs load; a
# reinstall of the simulator leaves it so.
mkdir -p "$(dirname "$vendor")"
cp "$packages/standin_sdk.so" "$vendor"
update-alternatives --install "$sdk" uvc-capture-sdk "$vendor" 50 >/dev/null
for round in installed reinstalled; do
    [ "$(readlink -f "$sdk")" = "$vendor" ] || fail "$sdk leads to $(readlink -f "$sdk") with the vendor's library $round"
    set +e
    uvccap --json info >/tmp/info.json
    set -e
    grep -q '"simulated": false' /tmp/info.json || fail "uvccap --json info on the vendor's library: $(cat /tmp/info.json)"
    set +e
    out="$(uvccap-sim show 2>&1)"
    code=$?
    set -e
    [ "$code" -eq 4 ] || fail "uvccap-sim on the vendor's library: exit $code: $out"
    echo "$out" | grep -qF "is not the simulated device" || fail "uvccap-sim on the vendor's library: $out"
    dpkg -i "$sim_deb" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "reinstalling uvc-capture-simulator"; }
done
say "a vendor's library at priority 50: loaded by uvccap, kept through a reinstall; uvccap-sim refuses: $out"
update-alternatives --remove uvc-capture-sdk "$vendor" >/dev/null
[ "$(readlink -f "$sdk")" = "$simulator" ] || fail "$sdk does not lead back to the simulator"

# dpkg finds every file of both packages as it shipped them.
dpkg --verify uvc-capture uvc-capture-simulator || fail "dpkg --verify"

# Remove, then purge: both succeed, and nothing of the packages is left
# (each user's simulator state stays theirs, as README says).
apt-get remove -y -qq uvc-capture-simulator uvc-capture >/tmp/apt.log 2>&1 || { cat /tmp/apt.log >&2; fail "apt-get remove"; }
for package in uvc-capture uvc-capture-simulator; do
    [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null)" = "rc " ] ||
        fail "$package is not left to purge after remove: $(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>&1)"
done
[ ! -e "$sdk" ] && [ ! -L "$sdk" ] || fail "$sdk is left after remove"
[ -d /run/lock/uvccap ] || fail "the lock folder went with the removal (it stays until a reboot or the purge)"
apt-get purge -y -qq uvc-capture uvc-capture-simulator >/tmp/apt.log 2>&1 || { cat /tmp/apt.log >&2; fail "apt-get purge"; }
for package in uvc-capture uvc-capture-simulator; do
    if dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q .; then
        fail "$package is still known to dpkg after the purge"
    fi
done
[ ! -e /usr/lib/uvc-capture ] || fail "/usr/lib/uvc-capture is left: $(find /usr/lib/uvc-capture)"
[ ! -e /run/lock/uvccap ] || fail "/run/lock/uvccap is left after the purge"
[ ! -e /etc/alternatives/uvc-capture-sdk ] || fail "the alternative uvc-capture-sdk is left after the purge"
[ -f "$UVCCAP_SIM_STATE" ] || fail "the user's simulator state went with the purge"
say "removed, then purged: nothing left but the user's simulator state"
