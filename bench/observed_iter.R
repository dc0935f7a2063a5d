# CPU milliseconds per iteration of the observed-data sampler on the 1,000 x 100 trial of
# bench/scale_sparse.R (5 % of cells observed, 2 plots, AMMI3), both variance modes: a
# short fit (its start and 20 iterations) is continued by `--iter` iterations (default 200)
# with extend_fit(), and only the continuation is timed. Repeated `--reps` times (default
# 3), so that the run-to-run spread of a shared machine shows. Run from the repository root
# with korvane installed (R_LIBS pointing at its library):
#
#   Rscript bench/observed_iter.R [--iter 200] [--reps 3]
#
# To compare two versions, install each in its own library and run this with each. The
# short fit is written to bench/results/observed_iter_start_<mode>.rds by the first run and
# read by the later ones (delete it to start afresh), so that every version continues the
# same chain from the same state (a change of the classical start would otherwise change
# the draws too); the continuation's draws, accumulators and end states are written to
# bench/results/observed_iter_<mode>.rds: identical() of two versions' files shows whether
# a change kept the draws.

suppressPackageStartupMessages(library(korvane))

args <- commandArgs(trailingOnly = TRUE)
arg_int <- function(name, default) {
  if (name %in% args) as.integer(args[match(name, args) + 1L]) else default
}
n_iter <- arg_int("--iter", 200L)
n_reps <- arg_int("--reps", 3L)

trial <- simulate_trial(1000, 100, n_replicates = 2, n_terms = 3, absent_cells = 0.95,
                        seed = 17)
dir.create("bench/results", showWarnings = FALSE)
for (variance in c("common", "environment")) {
  start_file <- sprintf("bench/results/observed_iter_start_%s.rds", variance)
  if (file.exists(start_file)) {
    fit <- readRDS(start_file)
  } else {
    fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 3,
                    variance = variance, chains = 1, iter = 20, warmup = 10, seed = 1,
                    progress = FALSE)
    saveRDS(fit, start_file)
  }
  ms <- vapply(seq_len(n_reps), function(r) {
    t0 <- proc.time()
    more <- extend_fit(fit, n_iter, progress = FALSE)
    used <- proc.time() - t0
    if (r == 1L) {
      saveRDS(list(more$draws, more$pointwise, more$ends),
              sprintf("bench/results/observed_iter_%s.rds", variance))
    }
    1000 * (used[["user.self"]] + used[["sys.self"]]) / n_iter
  }, numeric(1))
  cat(sprintf("%-12s ms/iter: %s (min %.2f)\n", variance,
              paste(sprintf("%.2f", ms), collapse = " "), min(ms)))
}
