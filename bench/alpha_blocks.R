# The genotype scores of the observed-data sampler drawn by the exact sweep of the whole
# column (structured eigen-decomposition, O(I^2) per term) against sweeps over random
# blocks of rows (O(I) per sweep): CPU seconds per iteration and the worst cell mean's
# bulk ESS per CPU second, on sparse trials with many genotypes, both variance modes.
#
#   Rscript bench/alpha_blocks.R            # about 20 minutes
#   Rscript bench/alpha_blocks.R --quick    # the cost per iteration only, a few minutes
#   Rscript bench/alpha_blocks.R --large    # only the 1000 x 100 trial
#
# The installed korvane is used (set R_LIBS to choose the library). Each row runs one chain
# of the routine from the state a short default run ended in (the start is shared by the
# rows of a trial), warm-up and kept iterations timed together in process CPU time. The
# worst cell is the smallest bulk ESS over 4000 cells drawn at random (every cell at
# 400 x 20), observed and empty alike; with it the median over those cells and the
# smallest bulk ESS of the term sizes.
suppressPackageStartupMessages(library(korvane))

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
cpu <- function(expr) {
  t0 <- proc.time()
  force(expr)
  sum((proc.time() - t0)[c("user.self", "sys.self")])
}

trials <- list(
  list(name = "400 x 20, 55 % empty, AMMI2", Q = 2, warm = 500, kept = 2000,
       data = function() simulate_trial(400, 20, 2, n_terms = 2, absent_cells = 0.55, seed = 2)),
  list(name = "1000 x 100, 5 % observed, AMMI3", Q = 3, warm = 500, kept = 1500,
       data = function() simulate_trial(1000, 100, 2, n_terms = 3, absent_cells = 0.95,
                                         seed = 1))
)
moves <- list(exact = c(0L, 1L), `blocks 10 x1` = c(10L, 1L), `blocks 10 x2` = c(10L, 2L),
              `blocks 20 x1` = c(20L, 1L))

# The routine's call for a job, from a state, with a given score move.
run_routine <- function(job, state, n_iter, keep, block) {
  korvane:::kor_observed(job$cell_sum, job$cell_ss, job$cell_n, job$n_terms, job$hold_tau,
                         job$by_env, job$priors, state, job$alpha_ref, TRUE, TRUE,
                         as.integer(n_iter), as.integer(keep), job$y_obs, job$y_cell, FALSE,
                         alpha_block = block)
}

# Bulk ESS of the cell means of the chosen cells (smallest and median) and of the term sizes
# (smallest).
chain_ess <- function(draws, cells, I) {
  i <- (cells - 1L) %% I + 1L
  j <- (cells - 1L) %/% I + 1L
  m <- draws$mu + draws$tau[, i, drop = FALSE] + draws$delta[, j, drop = FALSE]
  for (k in seq_len(dim(draws$alpha)[3])) {
    m <- m + draws$lambda[, k] * draws$alpha[, i, k] * draws$gamma[, j, k]
  }
  cell <- apply(m, 2, posterior::ess_bulk)
  c(worst = min(cell), median = stats::median(cell),
    lambda = min(apply(draws$lambda, 2, posterior::ess_bulk)))
}

cat("korvane: genotype scores by blocks against the exact sweep\n")
cat(format(Sys.time()), "| R", R.version$major, ".", R.version$minor,
    "| korvane", as.character(utils::packageVersion("korvane")), "\n\n", sep = "")
cat(sprintf("%-32s %-11s %-13s %8s %9s %9s %9s %9s\n", "trial", "variance", "move",
            "ms/iter", "cell ESS", "ESS/s", "med cell", "lambda"))
if ("--large" %in% args) trials <- trials[2]
for (tr in trials) {
  d <- tr$data()
  for (variance in c("common", "environment")) {
    fit <- suppressWarnings(fit_ammi(d, "yield", "genotype", "environment", n_terms = tr$Q,
                                     chains = 1, iter = 20, warmup = 10, seed = 1,
                                     variance = variance, sampler = "observed",
                                     pointwise = FALSE, progress = FALSE))
    engine <- korvane:::fit_engine(fit)
    job <- engine$setup(korvane:::in_model_units(fit))
    I <- nrow(job$cell_n)
    set.seed(5)
    cells <- if (I * ncol(job$cell_n) <= 4000) seq_len(I * ncol(job$cell_n)) else
      sample(I * ncol(job$cell_n), 4000)
    for (mv in names(moves)) {
      set.seed(11)
      n_iter <- if (quick) 50 else tr$warm + tr$kept
      keep <- if (quick) c(rep(0L, n_iter - 1), 1L) else rep(0:1, c(tr$warm, tr$kept))
      sec <- cpu(raw <- run_routine(job, fit$ends$states[[1]], n_iter, keep, moves[[mv]]))
      ess <- if (quick) rep(NA, 3) else chain_ess(engine$parse(job, raw), cells, I)
      cat(sprintf("%-32s %-11s %-13s %8.2f %9.0f %9.1f %9.0f %9.0f\n", tr$name, variance, mv,
                  1000 * sec / n_iter, ess[1], ess[1] / sec, ess[2], ess[3]))
    }
  }
}
