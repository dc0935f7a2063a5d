# The special draws in distribution, observed through the sampler. With all cell means 0 the
# term sizes are independent truncated normals and the score directions are uniform; with
# real data the law of each score given the previous draw is known, so stored draws can be
# compared with it.

zero_trial <- function(I, J) list(sum = matrix(0, I, J), ss = matrix(0, I, J), n = matrix(1, I, J))

test_that("term sizes follow the truncated normal law, far tail included", {
  # r = 1, cell means 0 and an error variance pinned near 1 by a huge prior weight: lambda is
  # TN(m / 2, sqrt(1 / 2)) on (0, Inf) with m = lambda_mean, independently in every iteration.
  sd <- sqrt(0.5)
  for (m in c(2, -2, -80)) {
    set.seed(21)
    pri <- routine_priors(3, 3, lambda_mean = m, lambda_var = 1, nu = 1e8, s2 = 1)
    out <- run_augment(zero_trial(3, 3), 1, 1, pri, ammi_inits(3, 3, 1, lambda = 1), 2000)
    lam <- out$scalar[, ncol(out$scalar)]
    if (m == -80) {
      # The upper-tail mass underflows: the exponential tail approximation takes over.
      a <- -(m / 2) / sd
      expect_gt(ks.test(lam * a / sd, "pexp")$p.value, 0.001)
    } else {
      p0 <- pnorm(0, m / 2, sd)
      cdf <- function(x) (pnorm(x, m / 2, sd) - p0) / (1 - p0)
      expect_gt(ks.test(lam, cdf)$p.value, 0.001)
    }
  }
  # No signal: the directions are uniform (a circle in the complement of the ones vector).
  B <- ref_complement(matrix(1, 3, 1))
  angle <- apply(out$alpha[, , 1], 1, function(a) { z <- crossprod(B, a); atan2(z[2], z[1]) })
  expect_gt(ks.test(angle, "punif", -pi, pi)$p.value, 0.001)
})

# Score k of stored draw t has the von Mises-Fisher law with parameter theta_t, formed from
# lambda_t and the gamma and sigma2 of draw t - 1 (complete data, one term, common variance).
score_parameters <- function(out, ybar, r, B) {
  K <- nrow(out$scalar); W <- ncol(out$scalar)
  sapply(2:K, function(t) {
    r * out$scalar[t, W] / out$scalar[t - 1, 2] * drop(crossprod(B, ybar %*% out$gamma[t - 1, , 1]))
  })
}

test_that("von Mises-Fisher scores have the known mean resultant length", {
  set.seed(8)
  I <- 6; J <- 8
  a0 <- random_scores(I, 1); g0 <- random_scores(J, 1)
  d <- summarise_cells(array(2 * a0 %*% t(g0) + rnorm(I * J), c(I, J, 1)), matrix(1, I, J))
  out <- run_augment(d, 1, 1, routine_priors(I, J), ammi_inits(I, J, 1), 3000)
  B <- ref_complement(matrix(1, I, 1))
  theta <- score_parameters(out, d$sum, 1, B)
  kappa <- sqrt(colSums(theta^2))
  p <- ncol(B)
  along <- colSums(theta / rep(kappa, each = p) * crossprod(B, t(out$alpha[-1, , 1])))
  mean_len <- besselI(kappa, p / 2, TRUE) / besselI(kappa, p / 2 - 1, TRUE)
  var_len <- 1 - mean_len^2 - (p - 1) / kappa * mean_len
  expect_true(diff(range(kappa)) > 1)  # a range of concentrations, not one point
  expect_lt(abs(sum(along - mean_len) / sqrt(sum(var_len))), 4)
})

test_that("one-dimensional scores take each sign with the logistic probability", {
  set.seed(10)
  d <- summarise_cells(array(rnorm(2 * 6, c(0.3, -0.3)), c(2, 6, 1)), matrix(1, 2, 6))
  out <- run_augment(d, 1, 1, routine_priors(2, 6), ammi_inits(2, 6, 1), 3000)
  B <- ref_complement(matrix(1, 2, 1))
  eta <- score_parameters(out, d$sum, 1, B)
  plus <- drop(out$alpha[-1, , 1] %*% B) > 0
  prob <- plogis(2 * eta)
  expect_true(min(prob) < 0.3 && max(prob) > 0.7)
  expect_lt(abs(sum(plus - prob) / sqrt(sum(prob * (1 - prob)))), 4)
})

test_that("the pair sweep with no signal turns and reflects the pairs uniformly", {
  # I - 1 = Q and J - 1 = Q: both sweeps run, with C = 0.
  set.seed(12)
  out <- run_augment(zero_trial(3, 3), 1, 2, routine_priors(3, 3), ammi_inits(3, 3, 2), 2000)
  B <- ref_complement(matrix(1, 3, 1))
  for (scores in list(out$alpha, out$gamma)) {
    o <- apply(scores, 1, function(s) crossprod(B, s), simplify = FALSE)
    rot <- sapply(o, det) > 0
    angle <- sapply(o, function(m) atan2(m[2, 1], m[1, 1]))
    expect_gt(binom.test(sum(rot), length(rot))$p.value, 0.001)
    expect_gt(ks.test(angle[rot], "punif", -pi, pi)$p.value, 0.001)
    expect_gt(ks.test(angle[!rot], "punif", -pi, pi)$p.value, 0.001)
  }
})
