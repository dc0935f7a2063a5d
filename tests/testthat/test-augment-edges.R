# Degenerate shapes and bad values: they either run to a sound result or end with a clear
# error, never a crash or a run that cannot finish.

test_that("one column in the per-column mode fails with the library's message", {
  # One row and one column otherwise run: see the draw-for-draw cases.
  set.seed(4)
  one_col <- noise_trial(4, 1, 2)
  expect_error(run_augment(one_col, 2, 0, routine_priors(4, 1), ammi_inits(4, 1, 0, TRUE), 2, TRUE),
               "Mat::cols(): indices out of bounds or incorrectly used", fixed = TRUE)
})

test_that("more terms than the complements allow fail with the library's message", {
  set.seed(4)
  d <- noise_trial(3, 5, 2)
  ini <- list(sigma2 = 1, lambda = 3:1, alpha = matrix(rnorm(9), 3), gamma = random_scores(5, 3))
  expect_error(run_augment(d, 2, 3, routine_priors(3, 5), ini, 1),
               "Mat::cols(): indices out of bounds or incorrectly used", fixed = TRUE)
})

test_that("variances the term draws cannot use end the run with a clear error", {
  set.seed(6)
  d <- noise_trial(5, 4, 2)
  square <- noise_trial(3, 3, 2)  # per-term draws are signs; the pair sweep meets the value
  not_finite <- "von Mises-Fisher concentration is not finite"
  cases <- list(
    list(d = d, by_col = FALSE, sigma2 = NaN, msg = not_finite),
    list(d = d, by_col = FALSE, sigma2 = -1, msg = not_finite),
    list(d = d, by_col = FALSE, sigma2 = 0, msg = not_finite),
    list(d = d, by_col = FALSE, sigma2 = Inf, msg = not_finite),
    list(d = d, by_col = FALSE, lambda_var = 0, msg = not_finite),
    list(d = d, by_col = TRUE, lambda_var = NaN, msg = not_finite),
    list(d = d, by_col = TRUE, sigma2 = c(1, -1, 1, 1), msg = "chol\\(\\): decomposition failed"),
    list(d = square, by_col = FALSE, sigma2 = NaN, msg = "von Mises concentration is not finite"),
    # Finite, but beyond what double arithmetic can sample.
    list(d = square, by_col = FALSE, sigma2 = 1e-40,
         msg = "von Mises concentration [0-9.e+]+ is too large")
  )
  for (cs in cases) {
    I <- nrow(cs$d$sum); J <- ncol(cs$d$sum)
    pri <- routine_priors(I, J, lambda_var = if (is.null(cs$lambda_var)) 100 else cs$lambda_var)
    ini <- ammi_inits(I, J, 2, cs$by_col)
    if (!is.null(cs$sigma2)) ini$sigma2 <- cs$sigma2
    expect_error(suppressWarnings(run_augment(cs$d, 2, 2, pri, ini, 3, cs$by_col)), cs$msg)
  }
})

test_that("a cell count that is not a replicate count is an error, not an endless loop", {
  set.seed(6)
  d <- noise_trial(5, 4, 2, missing = 2)
  for (bad in c(NaN, -1e12)) {
    d$n[2, 3] <- bad
    expect_error(run_augment(d, 2, 1, routine_priors(5, 4), ammi_inits(5, 4, 1), 2),
                 "count of cell \\(2, 3\\)")
  }
})
