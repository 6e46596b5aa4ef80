#!/usr/bin/env bash
# The two Debian packages as a plant's IT gets them: built with CPack from a
# hardened build of their own (dpkg-buildflags), their fields and contents,
# Depends as dpkg-shlibdeps gives them, lintian -I -E --pedantic silent but
# for the packages' documented overrides, hardening-check on every ELF file;
# then installed, used and purged in a throwaway root (an overlay of this
# system in a private mount namespace): the simulated device named, the SDK
# alternative taken over by a stand-in vendor library registered higher and
# kept through a reinstall of the simulator, remove then purge both clean.
# piuparts runs on top where it is installed and Debian's archive can be
# reached, and says why where it cannot run.
#   package_test.sh <build dir> <source dir>
set -euo pipefail
build="$1"
source_dir="$2"
work="$(mktemp -d)"
cleanup() {
    # The throwaway root's mounts live in their own namespace and went with it.
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIPPED: $*"; }

# ---- The packages, from a hardened build of their own ------------------------
# A tree of its own beside the test build: the suites' programs are not
# hardened, and CPack never rebuilds what other suites run.
pkg_build="$build/package-build"
jobs=$(( $(nproc 2>/dev/null || echo 2) / 2 ))
[ "$jobs" -ge 1 ] || jobs=1
[ "$jobs" -le 4 ] || jobs=4
{
    cmake -S "$source_dir" -B "$pkg_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUVCCAP_BUILD_TESTS=OFF \
        -DUVCCAP_SANITIZE=OFF -DUVCCAP_TSAN=OFF -DUVCCAP_DPKG_BUILDFLAGS=ON &&
        cmake --build "$pkg_build" -j "$jobs"
} >"$work/build.log" 2>&1 || { tail -50 "$work/build.log" >&2; fail "the packaged build"; }
(cd "$pkg_build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$pkg_build/CMakeCache.txt")"
arch="$(dpkg --print-architecture)"
main_deb="$work/out/uvc-capture_${version}_${arch}.deb"
sim_deb="$work/out/uvc-capture-simulator_${version}_${arch}.deb"
[ -f "$main_deb" ] || fail "no $(basename "$main_deb"): $(ls "$work/out")"
[ -f "$sim_deb" ] || fail "no $(basename "$sim_deb"): $(ls "$work/out")"
[ "$(ls "$work"/out/*.deb | wc -l)" -eq 2 ] || fail "more packages than two: $(ls "$work/out")"

field() { dpkg-deb -f "$1" "$2"; }
main_root="$work/main"
sim_root="$work/sim"
dpkg-deb -x "$main_deb" "$main_root"
dpkg-deb -x "$sim_deb" "$sim_root"
app=usr/lib/uvc-capture

# ---- Fields --------------------------------------------------------------------
for deb in "$main_deb" "$sim_deb"; do
    [ "$(field "$deb" Version)" = "$version" ] || fail "$(basename "$deb"): Version $(field "$deb" Version)"
    [ "$(field "$deb" Source)" = "uvc-capture" ] || fail "$(basename "$deb"): Source is not uvc-capture"
    [ -n "$(field "$deb" Description)" ] || fail "$(basename "$deb"): no Description"
done
[ "$(field "$main_deb" Package)" = "uvc-capture" ] || fail "the programs' package is $(field "$main_deb" Package)"
[ "$(field "$sim_deb" Package)" = "uvc-capture-simulator" ] || fail "the simulator's package is $(field "$sim_deb" Package)"
main_depends="$(field "$main_deb" Depends)"
sim_depends="$(field "$sim_deb" Depends)"
# The Chinese view's fonts are suggested, never pulled in.
for relation in Depends Recommends; do
    if field "$main_deb" "$relation" | grep -q 'fonts-noto-cjk\|fonts-wqy'; then
        fail "uvc-capture's $relation has a CJK font: $(field "$main_deb" "$relation")"
    fi
done
field "$main_deb" Suggests | grep -q 'fonts-noto-cjk' || fail "uvc-capture does not suggest a CJK font"
field "$main_deb" Suggests | grep -q 'uvc-capture-simulator' || fail "uvc-capture does not suggest the simulator"
# Qt's own texts in the station view's language.
field "$main_deb" Recommends | grep -q 'qttranslations5-l10n' || fail "uvc-capture does not recommend Qt's catalogue"
echo "$main_depends" | grep -q 'fonts-liberation2' || fail "uvc-capture does not depend on its layout's font"
echo "$sim_depends" | grep -qF "uvc-capture (= $version)" || fail "the simulator does not depend on uvc-capture (= $version)"

# Depends hold what dpkg-shlibdeps finds the binaries need, with its versions.
shlibdeps_of() { # <root> <files...>
    local root="$1"
    shift
    local dir="$work/shlibdeps"
    rm -rf "$dir" && mkdir -p "$dir/debian"
    printf 'Source: uvc-capture\n\nPackage: uvc-capture\nArchitecture: any\n' >"$dir/debian/control"
    (cd "$dir" && dpkg-shlibdeps -O -l"$sim_root/$app/simulator" "$@" 2>/dev/null) |
        sed -n 's/^shlibs:Depends=//p' | tr ',' '\n' | sed 's/^ *//; s/ *$//' | grep -v '^$' |
        grep -v '^libcapture_sdk'
}
check_depends() { # <package> <its Depends> <root> <files...>
    local package="$1" depends="$2" root="$3"
    shift 3
    local wanted
    wanted="$(shlibdeps_of "$root" "$@")"
    [ -n "$wanted" ] || fail "dpkg-shlibdeps found nothing for $package"
    while IFS= read -r dependency; do
        echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ *$//' | grep -qxF "$dependency" ||
            fail "$package's Depends lack '$dependency' (dpkg-shlibdeps); they are: $depends"
    done <<<"$wanted"
    echo "$depends" | grep -q 'libc6 (>= ' || fail "$package depends on libc6 without a version: $depends"
}
check_depends uvc-capture "$main_depends" "$main_root" "$main_root/$app/uvc-capture" "$main_root/$app/uvccap"
check_depends uvc-capture-simulator "$sim_depends" "$sim_root" "$sim_root/$app/uvccap-sim" \
    "$sim_root/usr/bin/uvccap-make-samples" "$sim_root/$app/simulator/libcapture_sdk.so"
echo "$main_depends" | grep -q 'libqt5widgets5 (>= ' || fail "uvc-capture's Depends lack a versioned Qt Widgets: $main_depends"

# ---- Contents ------------------------------------------------------------------
for file in "$app/uvc-capture" "$app/uvccap" "$app/uvc-capture_zh_CN.qm" usr/share/uvc-capture/korimo-logo.png \
    usr/lib/tmpfiles.d/uvc-capture.conf usr/share/applications/uvc-capture.desktop \
    usr/share/doc/uvc-capture/copyright usr/share/lintian/overrides/uvc-capture; do
    [ -f "$main_root/$file" ] || fail "uvc-capture has no /$file"
done
for file in "$app/simulator/libcapture_sdk.so" "$app/uvccap-sim" usr/bin/uvccap-make-samples \
    usr/share/doc/uvc-capture-simulator/copyright usr/share/lintian/overrides/uvc-capture-simulator; do
    [ -f "$sim_root/$file" ] || fail "uvc-capture-simulator has no /$file"
done
# The programs' SDK library is the alternatives' link: no package ships it.
for root in "$main_root" "$sim_root"; do
    if [ -e "$root/$app/libcapture_sdk.so" ] || [ -L "$root/$app/libcapture_sdk.so" ]; then
        fail "a package ships /$app/libcapture_sdk.so, which the alternatives manage"
    fi
done
if find "$main_root" -name 'libcapture_sdk*' | grep -q .; then
    fail "uvc-capture holds an SDK library: $(find "$main_root" -name 'libcapture_sdk*')"
fi
links_ok() { # <root> <commands...>
    local root="$1"
    shift
    for command in "$@"; do
        [ -L "$root/usr/bin/$command" ] || fail "/usr/bin/$command is not a link"
        [ "$(readlink "$root/usr/bin/$command")" = "../lib/uvc-capture/$command" ] || fail "/usr/bin/$command points elsewhere"
    done
}
links_ok "$main_root" uvc-capture uvccap
links_ok "$sim_root" uvccap-sim
for page in man1/uvc-capture.1 man1/uvccap.1 man5/uvccap-station.5 man5/uvccap-store.5; do
    gzip -t "$main_root/usr/share/man/$page.gz" 2>/dev/null || fail "uvc-capture has no man page $page.gz"
done
for page in man1/uvccap-sim.1 man1/uvccap-make-samples.1; do
    gzip -t "$sim_root/usr/share/man/$page.gz" 2>/dev/null || fail "uvc-capture-simulator has no man page $page.gz"
done
if find "$main_root/usr/lib" "$sim_root/usr/lib" -name '* *' | grep -q .; then
    fail "a file under /usr/lib has a blank in its name: $(find "$main_root/usr/lib" "$sim_root/usr/lib" -name '* *')"
fi
for package in uvc-capture uvc-capture-simulator; do
    root="$main_root"
    [ "$package" = uvc-capture ] || root="$sim_root"
    zcat "$root/usr/share/doc/$package/changelog.gz" | head -1 | grep -q "^uvc-capture ($version)" ||
        fail "$package's changelog does not begin with the package's version"
    # Every override says why, in the comment above it.
    awk -v package="$package" '
        /^#/ { commented = 1; next }
        /^$/ { commented = 0; next }
        { if (!commented) { print package ": an override without its reason: " $0; bad = 1 } }
        END { exit bad }' "$root/usr/share/lintian/overrides/$package" >&2 || fail "$package: undocumented lintian override"
done
desktop="$main_root/usr/share/applications/uvc-capture.desktop"
desktop-file-validate "$desktop" || fail "desktop entry does not validate"
icon="$(sed -n 's/^Icon=//p' "$desktop")"
[ -f "$main_root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "icon $icon is not installed"
# The device lock's folder, root's alone, and the models' lock files.
tmpfiles="$main_root/usr/lib/tmpfiles.d/uvc-capture.conf"
grep -qx 'd /run/lock/uvccap 0755 root root -' "$tmpfiles" || fail "the tmpfiles.d entry does not make /run/lock/uvccap root's, mode 0755"
[ "$(grep -c '^f /run/lock/uvccap/uvccap-[0-9A-F]\{4\}-[0-9A-F]\{4\}\.lock 0666 root root -$' "$tmpfiles")" -eq 2 ] ||
    fail "the tmpfiles.d entry does not make the two models' lock files"
for deb in "$main_deb" "$sim_deb"; do
    control="$work/control-$(basename "$deb" .deb)"
    dpkg-deb -e "$deb" "$control"
    for script in "$control"/postinst "$control"/prerm "$control"/postrm; do
        [ -f "$script" ] || continue
        sh -n "$script" || fail "$(basename "$deb"): $(basename "$script") is not a valid shell script"
    done
    [ -x "$control/postrm" ] || fail "$(basename "$deb") has no postrm: apt-get purge after remove would find nothing"
done
grep -q 'systemd-tmpfiles --create uvc-capture.conf' "$work/control-uvc-capture_${version}_${arch}/postinst" ||
    fail "the postinst does not make the lock folder"

# ---- Debian's own checks -------------------------------------------------------
command -v lintian >/dev/null || fail "lintian is not installed (scripts/test installs it)"
lintian -I -E --pedantic "$main_deb" "$sim_deb" >"$work/lintian.log" 2>&1 || true
if grep -E '^[EWIXPCO]: ' "$work/lintian.log" >&2; then
    fail "lintian -I -E --pedantic reports tags beyond the packages' overrides"
fi
command -v hardening-check >/dev/null || fail "hardening-check is not installed (scripts/test installs devscripts)"
elves=0
while IFS= read -r -d '' file; do
    head -c 4 "$file" | grep -q $'\x7fELF' || continue
    elves=$((elves + 1))
    # Branch protection cannot be had on bookworm: its C start-up files carry
    # no IBT/SHSTK property, so no program of its own (/usr/bin/ls) passes it.
    hardening-check --nocfprotection --quiet "$file" >&2 || fail "hardening-check: ${file#"$work"/}"
    if readelf -S "$file" | grep -q ' \.comment '; then
        fail "${file#"$work"/} keeps the section .comment"
    fi
done < <(find "$main_root" "$sim_root" -type f -print0)
[ "$elves" -eq 5 ] || fail "expected 5 ELF files (uvc-capture, uvccap, uvccap-sim, uvccap-make-samples, the SDK library), found $elves"

# ---- Installed, used and purged in a throwaway root ----------------------------
# An overlay of this system (its packages, Qt among them, already here) in a
# private mount namespace: what dpkg and the maintainer scripts do lands in
# the overlay's upper folder and goes with it; nothing of the host changes.
standin_dir="$work/standin"
mkdir -p "$standin_dir"
cc -shared -fPIC -O2 -o "$standin_dir/libcapture_sdk.so" "$source_dir/tests/support/standin_sdk.c" ||
    fail "cannot build the stand-in SDK library"
overlay_reason=""
if [ "$(id -u)" -ne 0 ]; then
    overlay_reason="not root (the throwaway root needs a mount namespace and an overlay)"
elif ! command -v unshare >/dev/null; then
    overlay_reason="no unshare(1)"
elif ! unshare --mount --propagation private true 2>/dev/null; then
    overlay_reason="no mount namespace can be made here"
fi
if [ -n "$overlay_reason" ]; then
    skip "install, use and purge in a throwaway root: $overlay_reason"
else
    mkdir -p "$work/overlay/upper" "$work/overlay/work" "$work/overlay/root"
    cp "$main_deb" "$sim_deb" "$work/"
    cp "$source_dir/tests/package/in_root.sh" "$work/in_root.sh"
    unshare --mount --pid --fork --propagation private bash -euc '
        work="$1"; merged="$work/overlay/root"
        mount -t overlay overlay -o "lowerdir=/,upperdir=$work/overlay/upper,workdir=$work/overlay/work" "$merged"
        mount -t proc proc "$merged/proc"
        mount --rbind /dev "$merged/dev"
        mount --make-rslave "$merged/dev"
        mount -t sysfs sysfs "$merged/sys" 2>/dev/null || true
        # The throwaway root s own /run and /tmp: the host s stay as they are.
        mount -t tmpfs tmpfs "$merged/run"
        mount -t tmpfs tmpfs "$merged/tmp"
        mkdir -p "$merged/root/packages"
        cp "$work"/*.deb "$work/in_root.sh" "$merged/root/packages/"
        cp "$work/standin/libcapture_sdk.so" "$merged/root/packages/standin_sdk.so"
        exec chroot "$merged" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
            bash /root/packages/in_root.sh /root/packages
    ' throwaway "$work" >"$work/in_root.log" 2>&1 || { cat "$work/in_root.log" >&2; fail "in the throwaway root"; }
    sed 's/^/  /' "$work/in_root.log"
fi

# ---- piuparts ------------------------------------------------------------------
# Debian's own install, remove and purge test, in a clean chroot of this
# system's release debootstrapped from Debian's archive (kept in the build
# folder for the next run). UVCCAP_PIUPARTS=0 leaves it out.
suite="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
mirror="${UVCCAP_PIUPARTS_MIRROR:-http://deb.debian.org/debian}"
if [ "${UVCCAP_PIUPARTS:-1}" = 0 ]; then
    skip "piuparts: UVCCAP_PIUPARTS=0"
elif ! command -v piuparts >/dev/null; then
    skip "piuparts: not installed (scripts/test installs it)"
elif [ "$(id -u)" -ne 0 ]; then
    skip "piuparts: not root"
elif ! command -v curl >/dev/null; then
    skip "piuparts: no curl to tell whether Debian's archive can be reached"
elif ! curl -sfI --max-time 20 "$mirror/dists/$suite/Release" >/dev/null 2>&1; then
    skip "piuparts: Debian's archive ($mirror, $suite) cannot be reached from here"
else
    base="$build/piuparts-$suite.tar.gz"
    # The chroot is kept whole or not at all: saved under another name, renamed once complete.
    if [ -f "$base" ]; then base_option=(--basetgz="$base"); else base_option=(--save="$work/base.tar.gz"); fi
    piuparts --distribution="$suite" --mirror="$mirror" "${base_option[@]}" --tmpdir="$work" \
        "$main_deb" "$sim_deb" >"$work/piuparts.log" 2>&1 || { tail -80 "$work/piuparts.log" >&2; fail "piuparts"; }
    if [ -f "$work/base.tar.gz" ]; then mv "$work/base.tar.gz" "$base.new" && mv "$base.new" "$base"; fi
    cp "$work/piuparts.log" "$build/piuparts-last.log"
    echo "piuparts passed on $suite ($(grep -c . "$work/piuparts.log") lines of log, kept in $build/piuparts-last.log)"
fi
echo "package test passed: $(basename "$main_deb") $(basename "$sim_deb")"
