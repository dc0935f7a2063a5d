#!/usr/bin/env bash
# Sets up the machine, builds the package with every compiler warning turned on, runs
# R CMD check (which runs the whole test suite, its long checks included:
# KORVANE_LONG_TESTS=true), prints the test counts, builds the documentation site
# (tools/site.sh: pkgdown::check_pkgdown() and the build) and runs the quick test suite again
# against a build with the address and undefined-behaviour sanitizers (tools/sanitize.sh).
# Fails on any compiler warning, any check ERROR or WARNING, any failed test, any warning of
# the site's check or build and any sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

bash tools/setup.sh

# The app's browser tests must run here (tools/setup.sh installs Chromium): a missing
# browser fails them instead of skipping them.
export KORVANE_REQUIRE_BROWSER=true

export R_MAKEVARS_USER="$top/tools/Makevars.strict"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== build"
(cd "$work" && R CMD build --no-manual "$top" > build.log 2>&1) || { cat "$work/build.log"; exit 1; }
tarball=$(ls "$work"/korvane_*.tar.gz)

echo "== install with -Wall -Wextra"
mkdir -p "$work/lib"
R CMD INSTALL --no-test-load -l "$work/lib" "$tarball" > "$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
if grep -n "warning:" "$work/install.log"; then
  echo "compiler warnings: see above"
  exit 1
fi

echo "== R CMD check"
(cd "$work" && KORVANE_LONG_TESTS=true _R_CHECK_FORCE_SUGGESTS_=false \
  R CMD check --no-manual "$tarball" > check.log 2>&1) || true
cat "$work/check.log"
out="$work/korvane.Rcheck/tests/testthat.Rout"
[ -f "$out" ] || out="$out.fail"
if [ -f "$out" ]; then
  tail -n 40 "$out"
  counts=$(grep -E "\[ FAIL [0-9]+ \| WARN [0-9]+ \| SKIP [0-9]+ \| PASS [0-9]+ \]" "$out" | tail -n 1 || true)
else
  counts=""
fi
status=0
if grep -qE "^Status: .*(ERROR|WARNING)" "$work/check.log" || ! grep -q "^Status:" "$work/check.log"; then
  echo "R CMD check reported an ERROR or WARNING"
  status=1
fi
if [ -z "$counts" ]; then
  echo "no test results found"
  exit 1
fi
fail=$(echo "$counts" | sed -E 's/.*FAIL ([0-9]+).*/\1/')
skip=$(echo "$counts" | sed -E 's/.*SKIP ([0-9]+).*/\1/')
pass=$(echo "$counts" | sed -E 's/.*PASS ([0-9]+).*/\1/')
[ "$fail" -eq 0 ] || status=1
echo "tests: $pass passed, $fail failed, $skip skipped"
[ "$status" -eq 0 ] || exit "$status"

echo "== documentation site"
KORVANE_LIB="$work/lib" KORVANE_SKIP_SETUP=1 bash tools/site.sh

bash tools/sanitize.sh
