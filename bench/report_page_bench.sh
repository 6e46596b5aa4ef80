#!/usr/bin/env bash
# The shift report page's size and its time in the browser: a page filled as
# a million units would fill it (bins and a few hundred points a chart)
# beside an empty page, each opened five times in headless chromium, from
# navigation to every chart drawn. A figure to read, never a test.
#   bench/report_page_bench.sh [build dir]     (after scripts/test, or npm ci in BUILD/tests/browser)
set -euo pipefail
build="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}"
cmake --build "$build" --target report_page_fixtures >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
node "$build/tests/browser/check_report_pages.mjs" --fixtures "$build/bin/report_page_fixtures" --work "$work" --bench
