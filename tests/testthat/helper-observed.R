# The observed-data AMMI routine: one caller, with the arguments in the order of the
# augmenting routine's run_ammi() (helper-ammi.R), without the per-observation statistics.
run_observed <- function(d, Q, priors, inits, n_iter, by_col = FALSE, hold_tau = FALSE,
                         align = FALSE, alpha_ref = matrix(0, 0, 0), keep = rep(1L, n_iter),
                         core_move = TRUE, alpha_block = c(0L, 1L)) {
  korvane:::kor_observed(d$sum, d$ss, d$n, as.integer(Q), hold_tau, by_col, priors, inits,
                         alpha_ref, align, core_move, as.integer(n_iter), as.integer(keep),
                         numeric(0), integer(0), FALSE, alpha_block = alpha_block)
}

# A sparse trial: cell means with two strong terms, `empty` of the I x J cells without
# plots (never a whole row or column), the others with 1 or r plots.
sparse_trial <- function(I, J, r, empty, Q = 2, lambda = c(6, 3)[seq_len(Q)]) {
  a <- random_scores(I, Q)
  g <- random_scores(J, Q)
  mean <- 10 + outer(seq_len(I) / I, seq_len(J) / J, "+") + a %*% (lambda * t(g))
  n <- matrix(sample(c(1, r), I * J, replace = TRUE), I, J)
  kept <- col(n) == (row(n) - 1) %% J + 1 | row(n) == (col(n) - 1) %% I + 1
  free <- which(!kept)
  n[sample(free, empty)] <- 0
  cell <- rep(seq_len(I * J), as.vector(n))
  y <- mean[cell] + 0.5 * stats::rnorm(length(cell))
  c(cell_summaries(y, cell, I, J), list(y = y, cell = cell))
}
