#!/usr/bin/env bash
# Builds korvane with AddressSanitizer and UndefinedBehaviorSanitizer and runs the test suite
# against that build. R itself is not instrumented, so the ASan runtime is preloaded; leak
# detection is off because R keeps its heap until exit by design. Any sanitizer report fails
# the job. Runs the quick suite: the long checks (KORVANE_LONG_TESTS=true, which R CMD check
# in tools/test.sh runs) exercise the same compiled code for longer, at several times the
# cost under the sanitizers; set KORVANE_LONG_TESTS=true to run them here too. Called by
# tools/test.sh; also runs on its own (after tools/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap '[ -n "${KORVANE_KEEP_SANITIZE:-}" ] || rm -rf "$work"' EXIT
cat > "$work/Makevars" <<'MK'
CXX17FLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined 
LDFLAGS = -fsanitize=address,undefined
MK

echo "== sanitizer build (ASan + UBSan)"
mkdir -p "$work/lib" "$work/src"
# Build from an exported copy so that no object files land in the work tree.
git ls-files -z -co --exclude-standard | tar --null --ignore-failed-read -T - -cf - 2>/dev/null |
  tar -x -C "$work/src"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-test-load --no-docs --no-multiarch \
  -l "$work/lib" "$work/src" > "$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

echo "== test suite under the sanitizers"
asan=$(g++ -print-file-name=libasan.so)
status=0
(cd "$work/src/tests/testthat" &&
  LD_PRELOAD="$asan" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=${KORVANE_UBSAN_HALT:-1} \
  R_LIBS="$work/lib" NOT_CRAN=true KORVANE_BROWSER_TESTS=off \
  Rscript -e 'library(testthat); library(korvane)
              res <- as.data.frame(test_dir(".", package = "korvane", load_package = "installed",
                                            reporter = "summary", stop_on_failure = FALSE))
              cat(sprintf("sanitized tests: %d passed, %d failed\n", sum(res$passed), sum(res$failed)))
              quit(status = as.integer(sum(res$failed) > 0 || any(res$error)))') \
  > "$work/test.log" 2>&1 || status=$?
if grep -qE "runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer" "$work/test.log"; then
  grep -n -A25 -E "runtime error:|ERROR: AddressSanitizer" "$work/test.log" | head -n 80
  echo "sanitizers reported an error"
  exit 1
fi
tail -n 3 "$work/test.log"
if [ "$status" -ne 0 ]; then
  tail -n 60 "$work/test.log"
  echo "the test suite failed under the sanitizers"
  exit 1
fi
echo "sanitizers: clean"
