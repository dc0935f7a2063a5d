# Deviance and per-observation summaries against direct computations from the raw
# observations and the stored draws of each run.

# Stable log-sum-exp over the rows of a matrix.
row_logsumexp <- function(ll) {
  m <- apply(ll, 1, max)
  m + log(rowSums(exp(ll - m)))
}

expect_pointwise <- function(res, ll) {
  expect_equal(c(res$lse), row_logsumexp(ll), tolerance = 1e-10)
  expect_equal(c(res$lmean), rowMeans(ll), tolerance = 1e-10)
  expect_equal(c(res$lm2), rowSums((ll - rowMeans(ll))^2), tolerance = 1e-8)
}

test_that("AMMI deviance and summaries match the raw observations in both variance modes", {
  tab <- small_trial(3, 4, n_rep = 3, empty = list(c(1, 2), c(3, 3)), short = list(c(2, 4)))
  cases <- list(
    list(by_col = FALSE, hold_tau = FALSE, q = 1L, keep = c(1L, 0L, 1L, 1L)),
    list(by_col = TRUE, hold_tau = FALSE, q = 2L, keep = c(1L, 1L)),
    list(by_col = TRUE, hold_tau = TRUE, q = 0L, keep = c(0L, 1L, 1L)),
    list(by_col = FALSE, hold_tau = TRUE, q = 1L, keep = c(1L, 1L, 1L))
  )
  for (case in cases) {
    inits <- frame_inits(3, 4, case$q, case$by_col)
    tau_fixed <- inits$tau
    if (case$hold_tau) {
      inits$mu <- NULL  # without "mu" the starting tau and delta are zeros
      tau_fixed <- rep(0, 3)
    }
    set.seed(21)
    res <- run_augment_stats(tab, n_rep = 3L, n_terms = case$q, hold_tau = case$hold_tau,
                     by_col = case$by_col, n_iter = length(case$keep), keep = case$keep,
                     inits = inits)
    k_all <- seq_len(nrow(res$scalar))
    fits <- lapply(k_all, function(k) {
      ammi_stored_fit(res, k, 3, 4, case$q, case$hold_tau, case$by_col, tau_fixed)
    })
    dev <- vapply(fits, function(f) raw_deviance(tab, f$fitted, f$v_col), 0)
    expect_equal(c(res$deviance), dev, tolerance = 1e-10)
    ll <- vapply(fits, function(f) raw_loglik(tab, f$fitted, f$v_col), tab$y)
    expect_pointwise(res, ll)
  }
})

test_that("stability summaries use the fitted means with the cell deviations", {
  tab <- small_trial(3, 4, n_rep = 2, empty = list(c(2, 1)))
  for (kind in c(1, 3)) {
    set.seed(22)
    res <- run_stab(tab, kind, 4, keep = c(1L, 0L, 1L, 1L), pointwise = TRUE)
    fitted <- lapply(1:3, function(k) {
      matrix(res$mu[k] + res$g[k, ] + outer(1 + res$b[k, ], res$h[k, ]) + res$d[k, ], 3, 4)
    })
    v_col <- function(k) rep(res$sigma2[k], 4)
    expect_equal(c(res$deviance),
                 vapply(1:3, function(k) raw_deviance(tab, fitted[[k]], v_col(k)), 0),
                 tolerance = 1e-10)
    expect_pointwise(res, vapply(1:3, function(k) raw_loglik(tab, fitted[[k]], v_col(k)),
                                 tab$y))
  }
})

test_that("two stored iterations with far-off observations keep a finite log-sum-exp", {
  tab <- small_trial(2, 3, n_rep = 2, empty = list())
  far <- tab
  far$y <- tab$y + c(1e3, -2e3)
  set.seed(23)
  res <- run_stab(tab, 2, 2, pointwise = TRUE, y_obs = far$y)
  ll <- vapply(1:2, function(k) {
    f <- matrix(res$mu[k] + res$g[k, ] + outer(rep(1, 2), res$h[k, ]) + res$d[k, ], 2, 3)
    raw_loglik(far, f, rep(res$sigma2[k], 3))
  }, far$y)
  expect_true(all(exp(ll) == 0))
  expect_true(all(is.finite(res$lse)))
  x <- ll[, 1]
  y <- ll[, 2]
  expect_equal(c(res$lse), pmax(x, y) + log1p(exp(-abs(x - y))), tolerance = 1e-12)
  expect_equal(c(res$lmean), (x + y) / 2, tolerance = 1e-12)
  expect_equal(c(res$lm2), (x - y)^2 / 2, tolerance = 1e-9)
})
