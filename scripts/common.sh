# Shared by the set-up commands: installs the Debian packages that are missing.
# Sourced, not run.

uvccap_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

uvccap_need_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing Debian packages: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then
            sudo=(sudo)
        else
            echo "error: packages missing (${missing[*]}) and not root; install them and run again" >&2
            return 1
        fi
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq || return 1
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" || return 1
}

# fonts-liberation2: the narrow sans-serif the window's layout was drawn for.
# libqt5sql5-sqlite, libqt5sql5-psql: Qt Sql's drivers for the line's database stores.
# qttranslations5-l10n: Qt's own catalogues, which the station view's suite checks its Chinese buttons against.
# qtmultimedia5-dev, libqt5multimedia5-plugins: the station view's PASS and FAIL sounds (Qt Multimedia and its backends).
uvccap_build_packages=(g++ make cmake qtbase5-dev qtbase5-dev-tools qttools5-dev qttools5-dev-tools libqt5test5 fonts-liberation2
    libqt5sql5-sqlite libqt5sql5-psql qttranslations5-l10n qtmultimedia5-dev libqt5multimedia5 libqt5multimedia5-plugins)

# What the package test needs beside the build: desktop-file-validate for the
# desktop entry, lintian and hardening-check (devscripts) for Debian's checks
# of the packages, dpkg-dev for dpkg-shlibdeps and dpkg-buildflags, piuparts
# with adequate (and curl, to tell whether Debian's archive can be reached) for Debian's
# install and purge test in a clean chroot.
uvccap_package_test_packages=(desktop-file-utils lintian devscripts dpkg-dev piuparts adequate curl)

# The line's stores: Qt's SQLite and PostgreSQL drivers, and PostgreSQL's
# server and client, which the store suites run as a private server of their own.
uvccap_store_test_packages=(libqt5sql5-sqlite libqt5sql5-psql postgresql postgresql-client)

# edid-decode: test_edid_conformity runs its --check over every EDID table of
# the simulated device and the sample files.
uvccap_edid_test_packages=(edid-decode)

# chromium: the shift report's page is checked in Debian's browser, headless
# (tests/browser), driven from node by puppeteer-core, which `npm ci` installs
# from the suite's lockfile.
uvccap_browser_test_packages=(chromium)

# node and npm for the browser suite: Debian's nodejs and npm where no node is
# installed yet (a node of another origin brings its own npm).
uvccap_need_node() {
    if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
        return 0
    fi
    uvccap_need_packages nodejs npm
}

# The browser suite's node packages, exactly as its lockfile pins them (their
# integrity hashes checked, no install scripts run), into the build's copy of
# tests/browser.
uvccap_browser_test_modules() {
    local dir="$1/tests/browser"
    [ -f "$dir/package-lock.json" ] || { echo "error: $dir has no package-lock.json: configure the build first" >&2; return 1; }
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) || return 1
}

# uvccap_build <build dir> [extra cmake args...]
uvccap_build() {
    local dir="$1"
    shift
    cmake -S "$uvccap_root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" || return 1
    cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" || return 1
}
