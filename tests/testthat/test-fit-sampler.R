# Choosing the sampler of an AMMI fit: the argument's checks, the "auto" rule, the record
# of the sampler that ran, and every downstream verb on a fit of the observed-data sampler.
sparse_fit_trial <- sim_fit_trial(n_gen = 6, n_env = 5, drop_plots = 2, drop_cells = 6)

fit_sparse <- function(...) {
  fit_ammi(sparse_fit_trial, "yield", "gen", "env", n_terms = 1, chains = 2, iter = 300,
           warmup = 100, seed = 4, progress = FALSE, ...)
}

test_that("a bad sampler is refused with the choices", {
  expect_error(fit_sparse(sampler = "gibbs"), "`sampler` must be one of \"auto\", \"augment\"")
  expect_error(fit_sparse(sampler = NA), "`sampler` must be one of")
  expect_error(fit_sparse(sampler = c("observed", "augment")), "`sampler` must be one of")
  expect_error(fit_stability(sparse_fit_trial, "yield", "gen", "env", sampler = "observed"),
               "unused argument")
})

test_that("auto picks the observed-data sampler whenever a plot is missing, and fits say which ran", {
  complete <- sim_fit_trial(n_gen = 5, n_env = 4)
  cases <- list(
    list(data = complete, sampler = "auto", ran = "augment"),
    list(data = sim_fit_trial(n_gen = 5, n_env = 4, drop_plots = 1), sampler = "auto",
         ran = "observed"),
    list(data = sparse_fit_trial, sampler = "auto", ran = "observed"),
    list(data = sparse_fit_trial, sampler = "augment", ran = "augment"),
    list(data = complete, sampler = "observed", ran = "observed")
  )
  for (cs in cases) {
    fit <- fit_ammi(cs$data, "yield", "gen", "env", n_terms = 1, chains = 1, iter = 20,
                    warmup = 10, seed = 1, sampler = cs$sampler)
    expect_identical(fit$sampler, cs$ran)
    label <- korvane:::fit_engine(fit)$label
    expect_true(any(grepl(label, capture.output(suppressWarnings(print(fit))), fixed = TRUE)))
    expect_true(any(grepl(label, suppressWarnings(summary(fit))$header, fixed = TRUE)))
  }
  # On a complete table the two samplers start from the same (unshrunken) values.
  a <- fit_ammi(complete, "yield", "gen", "env", n_terms = 1, chains = 1, iter = 20,
                warmup = 10, seed = 1, sampler = "augment")
  o <- fit_ammi(complete, "yield", "gen", "env", n_terms = 1, chains = 1, iter = 20,
                warmup = 10, seed = 1, sampler = "observed")
  expect_equal(a$start, o$start)
})

test_that("every downstream verb works on a fit of the observed-data sampler", {
  fit <- fit_sparse(sampler = "observed")
  expect_s3_class(fit, "korvane_ammi")
  expect_true(is.finite(waic(fit)$estimates["waic", "Estimate"]))
  expect_true(is.finite(suppressWarnings(loo(fit))$estimates["looic", "Estimate"]))
  p <- predict(fit, interval = "prediction")
  expect_equal(nrow(p), 6 * 5)
  expect_true(all(p$lower < p$upper))
  expect_true(is.finite(dic(fit)[["dic"]]))
  longer <- extend_fit(fit, 400, progress = FALSE)
  expect_identical(longer$sampler, "observed")
  expect_equal(length(longer$draws[[1]]$mu), 600)
  expect_s3_class(which_won_where(fit), "korvane_winners")
  expect_s3_class(rank_probabilities(fit), "korvane_ranks")
  expect_s3_class(stability_index(fit), "korvane_stability_index")
  expect_s3_class(plot(fit, type = "ammi1"), "ggplot")
  check <- suppressWarnings(cv_check(fit, folds = 3))
  expect_s3_class(check, "korvane_cv_check")
  auto <- suppressWarnings(fit_ammi(sparse_fit_trial, "yield", "gen", "env", n_terms = 1,
                                    chains = 2, iter = "auto", warmup = 100, seed = 4,
                                    auto = auto_control(max_iter = 600)))
  expect_identical(auto$sampler, "observed")
  expect_identical(unique(auto$convergence$reached$criterion), c("R-hat", "bulk ESS", "tail ESS"))
})
