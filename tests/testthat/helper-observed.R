# The observed-data AMMI routine: one caller, with the arguments in the order of the
# augmenting routine's run_augment() (helper-augment.R), without the per-observation statistics.
run_observed <- function(d, Q, priors, inits, n_iter, by_col = FALSE, hold_tau = FALSE,
                         align = FALSE, alpha_ref = matrix(0, 0, 0), keep = rep(1L, n_iter)) {
  korvane:::kor_observed(d$sum, d$ss, d$n, as.integer(Q), hold_tau, by_col, priors, inits,
                         alpha_ref, align, as.integer(n_iter), as.integer(keep),
                         numeric(0), integer(0), FALSE)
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

# mu, the first error variance, lambda and the chosen cell means of every stored draw of
# a routine's result, one column each.
block_summaries <- function(out, I, J, Q, by_col, hold_tau, cells) {
  sc <- out$scalar
  s <- if (by_col) J else 1
  n_tau <- if (hold_tau) 0 else I
  tau <- if (hold_tau) matrix(0, nrow(sc), I) else sc[, 1 + s + seq_len(I), drop = FALSE]
  delta <- sc[, 1 + s + n_tau + seq_len(J), drop = FALSE]
  lambda <- sc[, 1 + s + n_tau + J + seq_len(Q), drop = FALSE]
  i <- (cells - 1) %% I + 1
  j <- (cells - 1) %/% I + 1
  m <- sc[, 1] + tau[, i, drop = FALSE] + delta[, j, drop = FALSE]
  for (k in seq_len(Q)) {
    m <- m + lambda[, k] * out$alpha[, i, k, drop = FALSE][, , 1] *
      out$gamma[, j, k, drop = FALSE][, , 1]
  }
  cbind(mu = sc[, 1], sigma2 = sc[, 2], lambda, m)
}

# z-scores of the difference of the posterior means of two samplers, each a list of
# chains (draws x quantities), with Monte Carlo standard errors from the ESS of the
# chains pooled.
chain_z_scores <- function(a, b) {
  moments <- function(chains) {
    t(vapply(seq_len(ncol(chains[[1]])), function(q) {
      m <- vapply(chains, function(ch) ch[, q], numeric(nrow(chains[[1]])))
      c(mean(m), sd(as.vector(m)) / sqrt(posterior::ess_mean(m)))
    }, numeric(2)))
  }
  ma <- moments(a)
  mb <- moments(b)
  (ma[, 1] - mb[, 1]) / sqrt(ma[, 2]^2 + mb[, 2]^2)
}
