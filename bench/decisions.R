# CPU time of the decisions on a fit with many draws: an 80 x 34 trial (the shape of a
# large variety trial, 2,720 cells) fitted with 2 chains, whose kept draws are repeated
# to the number asked for (35,000 by default), so that the timing does not wait for a
# long run. Run from the repository root with korvane installed (R_LIBS pointing at its
# library):
#
#   Rscript bench/decisions.R                  # 35,000 draws
#   Rscript bench/decisions.R --draws 5000     # for development
#
# Prints the CPU seconds (user + system) of each decision and the peak R heap while it
# runs (gc "max used", which moves in steps of the collection trigger). A report, not a
# test: nothing here passes or fails.

suppressPackageStartupMessages(library(korvane))

args <- commandArgs(trailingOnly = TRUE)
n_target <- if ("--draws" %in% args) as.integer(args[match("--draws", args) + 1L]) else 35000L

trial <- simulate_trial(80, 34, n_terms = 2, n_replicates = 2, seed = 17)
fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 2, chains = 2,
                iter = 700, warmup = 200, seed = 3, progress = FALSE)

# Every chain's kept draws repeated to n_target / 2 each.
repeat_draws <- function(fit, n_target) {
  per_chain <- ceiling(n_target / length(fit$draws))
  fit$draws <- lapply(fit$draws, function(chain) {
    rows <- rep_len(seq_along(chain$mu), per_chain)
    lapply(chain, function(x) {
      if (is.null(dim(x))) return(x[rows])
      d <- dim(x)
      array(matrix(x, d[1L])[rows, , drop = FALSE], c(length(rows), d[-1L]),
            dimnames = dimnames(x))
    })
  })
  fit
}
fit <- repeat_draws(fit, n_target)

cpu_of <- function(expr) {
  invisible(gc(reset = TRUE))
  start <- proc.time()
  force(expr)
  used <- proc.time() - start
  g <- gc()
  c(cpu = used[["user.self"]] + used[["sys.self"]],
    peak_mb = sum(g[, "max used"] * c(56, 8)) / 2^20)
}

decisions <- list(
  prob_superior = function() prob_superior(fit),
  `prob_superior (pairwise)` = function() prob_superior(fit, pairwise = TRUE),
  which_won_where = function() which_won_where(fit),
  mega_environments = function() mega_environments(fit),
  rank_probabilities = function() rank_probabilities(fit),
  `rank_probabilities (one environment)` = function() {
    rank_probabilities(fit, environment = fit$data$environments[1])
  },
  stability_index = function() stability_index(fit),
  `stability_index (asv)` = function() stability_index(fit, index = "asv"))

cat(sprintf("Decisions on %d draws x %d cells (80 x 34), korvane %s, %s\n\n",
            sum(vapply(fit$draws, function(ch) length(ch$mu), 1L)), 80L * 34L,
            utils::packageVersion("korvane"), R.version.string))
cat(sprintf("%-38s %10s %10s\n", "decision", "CPU s", "peak MB"))
for (name in names(decisions)) {
  r <- cpu_of(decisions[[name]]())
  cat(sprintf("%-38s %10.2f %10.0f\n", name, r[["cpu"]], r[["peak_mb"]]))
}
