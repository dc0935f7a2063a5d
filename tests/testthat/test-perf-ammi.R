# The AMMI term draws apply the complement bases in closed form (Gram-Schmidt completion
# only where the closed form is not safe); one iteration re-derived in R with the literal
# completion (helper-augment.R) must give the same draws.

perf_trial <- function(I, J, r, seed) {
  set.seed(seed)
  mean <- 3 + outer(rnorm(I), rnorm(J), "+") + 2 * outer(rnorm(I), rnorm(J))
  y <- array(rnorm(I * J * r, rep(mean, r), 0.5), c(I, J, r))
  list(sum = apply(y, 1:2, sum), ss = apply(y^2, 1:2, sum), n = matrix(r, I, J) * 1.0)
}

perf_priors <- function(I, J) {
  list(mu_mean = 0, mu_var = 100, tau_var = 10, delta_var = 10, lambda_mean = 0,
       lambda_var = 100, nu = 2, tau_mean = seq_len(I) / I, delta_mean = numeric(J), s2 = 0.5)
}

# One iteration of the compiled sampler against the R one, from the same seed.
expect_ammi_matches_literal <- function(tr, r, inits, by_col = FALSE, hold_tau = FALSE,
                                        seed = 17) {
  I <- nrow(tr$sum); J <- ncol(tr$sum); Q <- length(inits$lambda)
  pr <- perf_priors(I, J)
  set.seed(seed)
  res <- korvane:::kor_gibbs(tr$sum, tr$ss, tr$n, as.integer(r), as.integer(Q), hold_tau,
                             by_col, pr, inits, matrix(0, 0, 0), FALSE, 1L, 1L, numeric(0),
                             integer(0), FALSE)
  set.seed(seed)
  st <- ref_chain(c(tr, list(r = r, Q = Q, priors = pr, by_col = by_col, hold_tau = hold_tau,
                             align = FALSE, alpha_ref = matrix(0, 0, 0))), inits, 1)[[1]]
  expect_equal(res$alpha[1, , ], st$alpha, tolerance = 1e-8)
  expect_equal(res$gamma[1, , ], st$gamma, tolerance = 1e-8)
  expect_equal(res$scalar[1, ], c(st$mu, st$sigma2, if (!hold_tau) st$tau, st$delta,
                                  st$lambda), tolerance = 1e-8)
  invisible(res)
}

test_that("random starting scores: the same draws as the literal completion", {
  tr <- perf_trial(40, 6, 2, seed = 1)
  set.seed(3)
  inits <- list(sigma2 = 0.5, lambda = c(9, 4, 2), alpha = matrix(rnorm(120), 40),
                gamma = matrix(rnorm(18), 6))
  expect_ammi_matches_literal(tr, 2, inits)
  expect_ammi_matches_literal(tr, 2, inits, hold_tau = TRUE)
})

test_that("a larger trial, with orthonormal centred scores", {
  tr <- perf_trial(150, 5, 3, seed = 2)
  set.seed(4)
  sc <- function(n, q) qr.Q(qr(cbind(1, matrix(rnorm(n * q), n))))[, 1 + seq_len(q)]
  inits <- list(sigma2 = 0.3, lambda = c(20, 8), alpha = sc(150, 2), gamma = sc(5, 2))
  expect_ammi_matches_literal(tr, 3, inits)
})

test_that("degenerate scores: unit vectors, a zero column, a column that vanishes in its tail", {
  tr <- perf_trial(30, 6, 2, seed = 5)
  I <- 30
  tail_zero <- c(rnorm(I - 8), numeric(8))
  tail_zero[seq_len(I - 8)] <- tail_zero[seq_len(I - 8)] - mean(tail_zero[seq_len(I - 8)])
  # Column 1 is a unit vector at the bottom; column 2 is centred and zero in the last 8
  # rows, so the tail of the constraint basis is rank deficient there; column 3 is zero.
  alpha <- unname(cbind(diag(I)[, I], tail_zero, 0))
  gamma <- cbind(c(1, 0, 0, 0, 0, 0), c(0, 1, -1, 0, 0, 0), rnorm(6))
  inits <- list(sigma2 = 1, lambda = c(6, 3, 1), alpha = alpha, gamma = gamma)
  expect_ammi_matches_literal(tr, 2, inits)
  # Two equal columns: the repeat adds nothing to the constraint span.
  inits$alpha <- unname(cbind(tail_zero, tail_zero, rnorm(I)))
  expect_ammi_matches_literal(tr, 2, inits)
})

test_that("per-column variances: alpha through the closed form", {
  # J = 2 and one term: gamma's draw is a sign and no pair move runs.
  tr <- perf_trial(35, 2, 2, seed = 6)
  set.seed(7)
  inits <- list(sigma2 = c(0.5, 2), lambda = 5, alpha = matrix(rnorm(35), 35),
                gamma = matrix(c(1, -1) / sqrt(2), 2))
  pr <- perf_priors(35, 2)
  set.seed(9)
  res <- korvane:::kor_gibbs(tr$sum, tr$ss, tr$n, 2L, 1L, FALSE, TRUE, pr, inits,
                             matrix(0, 0, 0), FALSE, 3L, rep(1L, 3), numeric(0), integer(0),
                             FALSE)
  set.seed(9)
  ref <- ref_chain(c(tr, list(r = 2, Q = 1, priors = pr, by_col = TRUE, hold_tau = FALSE,
                              align = FALSE, alpha_ref = matrix(0, 0, 0))), inits, 3)
  for (k in 1:3) {
    st <- ref[[k]]
    expect_equal(res$alpha[k, , 1], drop(st$alpha), tolerance = 1e-8)
    expect_equal(res$gamma[k, , 1], drop(st$gamma), tolerance = 1e-8)
    expect_equal(res$scalar[k, ], c(st$mu, st$sigma2, st$tau, st$delta, st$lambda),
                 tolerance = 1e-8)
  }
})

test_that("an empty complement still fails with the matrix library's column-range message", {
  tr <- perf_trial(4, 6, 2, seed = 8)
  inits <- list(sigma2 = 1, lambda = c(3, 2, 1, 0.5), alpha = matrix(rnorm(16), 4),
                gamma = matrix(rnorm(24), 6))
  expect_error(korvane:::kor_gibbs(tr$sum, tr$ss, tr$n, 2L, 4L, FALSE, FALSE,
                                   perf_priors(4, 6), inits, matrix(0, 0, 0), FALSE, 1L, 1L,
                                   numeric(0), integer(0), FALSE),
               "Mat::cols(): indices out of bounds or incorrectly used", fixed = TRUE)
})
