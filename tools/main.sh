#!/usr/bin/env bash
# Sets up the machine, installs korvane into ./lib and runs the main analysis.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
mkdir -p lib
R CMD INSTALL --no-test-load -l lib . > lib/install.log 2>&1 || { cat lib/install.log; exit 1; }
R_LIBS="$PWD/lib${R_LIBS:+:$R_LIBS}" Rscript tools/demo.R
