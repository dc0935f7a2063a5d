# A simulated trial with known main effects, two well-separated terms and one error
# variance per environment: the per-column sampler must recover the truth, also when a
# fifth of the replicates are missing.

test_that("posterior means and 90% intervals recover a simulated trial", {
  set.seed(2024)
  I <- 8; J <- 6; r <- 3
  truth <- list(mu = 10, tau = drop(crossprod(contrasts_sum_zero(I), rnorm(I - 1))),
                delta = drop(crossprod(contrasts_sum_zero(J), 2 * rnorm(J - 1))),
                lambda = c(8, 4), alpha = random_scores(I, 2), gamma = random_scores(J, 2),
                sigma2 = seq(0.3, 1.5, length.out = J))
  mean_ij <- ref_fitted(truth)
  cells <- array(rnorm(I * J * r, mean_ij, sqrt(rep(truth$sigma2, each = I))), c(I, J, r))
  pri <- routine_priors(I, J, mu_var = 1e4, tau_var = 100, delta_var = 100, lambda_var = 1e4,
                     nu = 1, s2 = 0.5)
  kept <- matrix(r, I, J)
  kept_fifth <- matrix(r - rbinom(I * J, r, 0.2), I, J)
  for (n in list(kept, kept_fifth)) {
    d <- summarise_cells(cells, n)
    # Started from the least-squares AMMI fit: from random scores the per-column chain
    # (which has no pair sweep) is trapped in a mode with rotated terms for about one seed
    # in ten, whichever rounding the complement bases carry.
    m <- ifelse(d$n > 0, d$sum / pmax(d$n, 1), NA)
    m[is.na(m)] <- mean(m, na.rm = TRUE)
    ls <- svd(m - outer(rowMeans(m), colMeans(m), "+") + mean(m))
    start <- ammi_inits(I, J, 2, by_col = TRUE, alpha = ls$u[, 1:2], gamma = ls$v[, 1:2],
                        lambda = ls$d[1:2])
    out <- run_augment(d, r, 2, pri, start, 2500, by_col = TRUE, align = TRUE,
                    alpha_ref = truth$alpha)
    draws <- out$scalar[-(1:500), ]
    true_row <- c(truth$mu, truth$sigma2, truth$tau, truth$delta, truth$lambda)
    lo <- apply(draws, 2, quantile, 0.05); hi <- apply(draws, 2, quantile, 0.95)
    z <- (colMeans(draws) - true_row) / apply(draws, 2, sd)
    expect_gte(mean(lo <= true_row & true_row <= hi), 0.8)
    expect_lt(max(abs(z)), 3.5)
    W <- ncol(draws)
    expect_true(all(lo[W - 1:0] <= truth$lambda & truth$lambda <= hi[W - 1:0]))
    for (k in 1:2) {
      expect_gt(cor(colMeans(out$alpha[-(1:500), , k]), truth$alpha[, k]), 0.9)
      expect_gt(cor(colMeans(out$gamma[-(1:500), , k]), truth$gamma[, k]), 0.9)
    }
  }
  expect_equal(mean(kept_fifth < r) > 0.3, TRUE)
})
