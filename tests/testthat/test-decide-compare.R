# WAIC objects with known pointwise elpd: every draw gives the same log-likelihood,
# so p_waic is 0 and elpd_waic_i is the log-likelihood of observation i.
known_waic <- function(elpd) suppressWarnings(loo::waic(matrix(elpd, 4, length(elpd), byrow = TRUE)))

test_that("the one-SE rule (with a floor of 4) keeps the fewest terms that predict as well as the best", {
  set.seed(3)
  base <- rnorm(200, -1)
  cases <- list(
    # Two terms is best but not clearly better than one: one is recommended.
    list(shift = c(-1, 0, 0.02), noise = c(0.1, 0.1, 0.3), chosen = 1L),
    # Two terms clearly better: kept.
    list(shift = c(-1, 0, 0.5), noise = c(0.1, 0.1, 0.3), chosen = 2L),
    # Two terms better by a consistent but negligible 3 units: one is recommended.
    list(shift = c(-1, 0, 0.015), noise = c(0.1, 0.001, 0.001), chosen = 1L),
    # Nothing beats the additive model.
    list(shift = c(0, -0.5, -0.6), noise = c(0.1, 0.1, 0.1), chosen = 0L)
  )
  for (case in cases) {
    waics <- lapply(1:3, function(m) known_waic(base + case$shift[m] + rnorm(200, 0, case$noise[m])))
    names(waics) <- c("Q0", "Q1", "Q2")
    cmp <- new_term_comparison(loo::loo_compare(waics), waics, 0:2, names(waics))
    expect_s3_class(cmp, "korvane_term_comparison")
    expect_identical(cmp$chosen, case$chosen)
    expect_identical(sort(cmp$table$n_terms), 0:2)
    expect_equal(cmp$table$elpd_diff[1], 0)
    tidy <- as.data.frame(cmp)
    expect_identical(tidy$n_terms, 0:2)
    expect_identical(tidy$n_terms[tidy$chosen], cmp$chosen)
    expect_identical(tidy$elpd_diff, cmp$table$elpd_diff[match(0:2, cmp$table$n_terms)])
    printed <- capture.output(print(cmp))
    expect_true(any(grepl(sprintf("Recommended: %d term", case$chosen), printed)))
    expect_identical(any(grepl("compare more terms", printed)), cmp$table$n_terms[1] == 2L)
  }
})

test_that("compare_terms() refuses settings it would override", {
  tr <- simulate_trial(4, 5, seed = 1)
  expect_error(compare_terms(tr, n_terms = 2), "two different")
  expect_error(compare_terms(tr, n_terms = c(0, 1.5)), "n_terms")
  expect_error(compare_terms(tr, n_terms = 0:1, pointwise = FALSE), "pointwise")
  expect_error(compare_terms(tr, n_terms = 0:1, keep_fits = NA), "keep_fits")
})

test_that("compare_terms() finds the true number of terms of a clear simulated trial", {
  skip_if_not_long()
  tr <- simulate_trial(8, 12, n_terms = 2, n_replicates = 2, lambda = c(20, 12), seed = 21)
  cmp <- suppressMessages(compare_terms(tr, response = "yield", genotype = "genotype",
                                        environment = "environment", n_terms = 0:3,
                                        chains = 2, iter = 400, warmup = 200, seed = 2,
                                        progress = FALSE))
  expect_identical(cmp$chosen, 2L)
  expect_identical(names(cmp$fits), c("Q0", "Q1", "Q2", "Q3"))
  expect_identical(cmp$fits$Q2$n_terms, 2L)
})

test_that("compare_terms() of a fit gives what the comparison of its data gives", {
  tr <- simulate_trial(5, 5, n_terms = 1, n_replicates = 2, seed = 7)
  args <- list(response = "yield", genotype = "genotype", environment = "environment",
               replicate = "replicate", variance = "environment", chains = 1, iter = 40,
               warmup = 20, seed = 9, progress = FALSE)
  settings <- list(n_terms = 0:2, folds = 3, cv_iter = 40, extend = FALSE)
  fit <- do.call(fit_ammi, c(list(tr), args, n_terms = 1))
  from_fit <- do.call(compare_terms, c(list(fit), settings))
  from_data <- do.call(compare_terms, c(list(tr), args, settings))
  results <- function(x) x[names(x) != "fits"]
  expect_identical(results(from_fit), results(from_data))
  expect_identical(lapply(from_fit$fits, `[[`, "draws"), lapply(from_data$fits, `[[`, "draws"))
  expect_identical(from_fit$seed, 9)
  # arguments given with a fit change its own, as in update()
  waic <- compare_terms(fit, n_terms = 0:1, criterion = "waic", iter = 30, extend = FALSE)
  expect_identical(vapply(waic$fits, `[[`, integer(1), "iter"), c(Q0 = 30L, Q1 = 30L))
  expect_error(compare_terms(fit, n_terms = 0:1, pointwise = FALSE), "pointwise")
  expect_error(compare_terms(fit, n_terms = 0:1, response = "y"), "needs the trial")
  expect_error(compare_terms(decide_fit("stability"), n_terms = 0:1), "korvane_ammi")
  expect_error(compare_terms(as.matrix(tr), n_terms = 0:1), "data frame")
})
