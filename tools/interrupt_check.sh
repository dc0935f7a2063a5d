#!/usr/bin/env bash
# Manual check that Ctrl-C stops a run promptly and keeps the chunks already finished: for
# each routine, a long fit runs in a child R process that gets SIGINT 2 seconds after it
# starts; the script prints how long the fit took to return after the signal (and the
# process to end) and what the fit kept.
# Not part of the test job (the timing depends on the machine). Needs korvane installed
# where R finds it (R_LIBS). Usage: bash tools/interrupt_check.sh [seconds before SIGINT]
set -euo pipefail
wait_s=${1:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/fit.R" <<'RCODE'
suppressMessages(library(korvane))
set.seed(1)
I <- 300; J <- 40
d <- expand.grid(rep = 1:2, env = paste0("E", 1:J), gen = paste0("G", 1:I))
d$yield <- 10 + rnorm(I)[as.integer(d$gen)] + rnorm(J)[as.integer(d$env)] + rnorm(nrow(d))
# Chunks of 1000 iterations: a few finish before the signal, one is cut short inside the
# compiled routine.
options(korvane.chunk_size = 1000L)
cat("sampling\n")
fit <- switch(commandArgs(TRUE)[1],
  ammi = fit_ammi(d, "yield", "gen", "env", n_terms = 2, chains = 1, iter = 200000,
                  warmup = 100, seed = 1, progress = FALSE),
  stability = fit_stability(d, "yield", "gen", "env", chains = 1, iter = 200000,
                            warmup = 100, seed = 1, progress = FALSE))
cat(sprintf("returned at %.3f; interrupted: %s; draws kept: %d\n", as.numeric(Sys.time()),
            fit$interrupted, length(fit$draws[[1]]$mu)))
RCODE
for routine in ammi stability; do
  Rscript "$work/fit.R" "$routine" > "$work/out" 2>&1 &
  pid=$!
  until grep -q sampling "$work/out" 2>/dev/null; do sleep 0.1; done
  sleep "$wait_s"
  sent=$(date +%s.%N)
  kill -INT "$pid"
  wait "$pid" || true
  back=$(date +%s.%N)
  returned=$(sed -n 's/^returned at \([0-9.]*\);.*/\1/p' "$work/out")
  Rscript -e "cat(sprintf('%s: fit returned %.2f s and the process ended %.2f s after SIGINT\n',
                  '$routine', ${returned:-NA} - $sent, $back - $sent))"
  grep -E "interrupted|Sampling" "$work/out" || cat "$work/out"
done
