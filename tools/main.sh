#!/usr/bin/env bash
# The main job: sets up the machine, installs korvane into ./lib and analyses the New
# York soybean trial with full-length chains, writing the report and the pictures to
# ./output (or the folder given as the first argument). Extra settings can be passed in
# the environment (KORVANE_ITER, KORVANE_WARMUP, KORVANE_CHAINS, KORVANE_WORKERS,
# KORVANE_SEED).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=${1:-$top/output}

bash tools/setup.sh

mkdir -p "$top/lib"
echo "main: installing korvane into $top/lib"
R CMD INSTALL --no-test-load -l "$top/lib" . > "$top/lib/install.log" 2>&1 || {
  cat "$top/lib/install.log"
  exit 1
}

R_LIBS="$top/lib${R_LIBS:+:$R_LIBS}" Rscript inst/scripts/analyse_soybean.R --output="$out"
