# Continuing a fit: extend_fit() gives the draws of one longer run, for every model, under
# any chunk size and future plan; an interrupted fit keeps its finished chunks, every
# verb works on it, and continuing it completes the run.
extend_trial <- sim_fit_trial(n_gen = 5, n_env = 4, drop_plots = 3, drop_cells = 2)

extend_cases <- list(
  ammi_common = list(fun = fit_ammi, args = list(n_terms = 2, variance = "common")),
  ammi_augment = list(fun = fit_ammi, args = list(n_terms = 2, sampler = "augment")),
  ammi_environment = list(fun = fit_ammi, args = list(n_terms = 1, variance = "environment")),
  gge = list(fun = fit_ammi, args = list(n_terms = 2, model = "gge")),
  eberhart_russell = list(fun = fit_stability, args = list(model = "eberhart_russell")),
  finlay_wilkinson = list(fun = fit_stability, args = list(model = "finlay_wilkinson")),
  shukla = list(fun = fit_stability, args = list(model = "shukla"))
)

extend_fit_case <- function(case, iter, chunk = NULL, ...) {
  withr::local_options(korvane.chunk_size = chunk)
  do.call(case$fun, c(list(extend_trial, "yield", "gen", "env", chains = 2, iter = iter,
                           warmup = 9, thin = 2, seed = 21, progress = FALSE),
                      case$args, list(...)))
}

expect_same_run <- function(a, b, label) {
  expect_identical(a$draws, b$draws, label = label)
  expect_identical(a$ends$states, b$ends$states, label = label)
  expect_identical(a$ends$streams, b$ends$streams, label = label)
  expect_identical(a$ends$iteration, b$ends$iteration, label = label)
  expect_identical(a$pointwise$n, b$pointwise$n, label = label)
  expect_equal(a$pointwise, b$pointwise, tolerance = 1e-12, label = label)
  expect_identical(a$iter, b$iter, label = label)
}

test_that("extend_fit equals one longer run draw for draw, for every model", {
  for (name in names(extend_cases)) {
    case <- extend_cases[[name]]
    once <- extend_fit_case(case, 50)
    short <- extend_fit_case(case, 25, chunk = 7)
    withr::with_options(list(korvane.chunk_size = 4), {
      longer <- extend_fit(short, 25, progress = FALSE)
    })
    expect_same_run(longer, once, name)
    # in two steps, the second of none, is the same again
    twice <- extend_fit(extend_fit(extend_fit_case(case, 30), 20, progress = FALSE), 0,
                        progress = FALSE)
    expect_same_run(twice, once, name)
    expect_identical(waic(twice)$estimates, waic(once)$estimates, tolerance = 1e-10)
  }
})

test_that("extend_fit under a multisession plan equals one sequential run", {
  case <- extend_cases$ammi_environment
  once <- extend_fit_case(case, 44)
  short <- extend_fit_case(case, 20)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  longer <- extend_fit(short, 24, progress = FALSE)
  future::plan(old)
  expect_same_run(longer, once, "multisession")
})

test_that("extend_fit checks its arguments", {
  fit <- extend_fit_case(extend_cases$shukla, 20)
  expect_error(extend_fit(fit, -1), "iter")
  expect_error(extend_fit(fit, 2.5), "iter")
  expect_error(extend_fit(list(), 10), "fit")
  expect_error(extend_fit(fit, 10, progress = NA), "progress")
  expect_error(extend_fit(fit, "auto", auto = list(rhat = 1.1)), "auto_control")
  old <- fit
  old$units <- NULL
  expect_error(extend_fit(old, 10), "where its chains ended")
})

test_that("an interrupted fit keeps its finished chunks, works with every verb and completes", {
  withr::local_options(korvane.chunk_size = 10)
  full <- fit_ammi(extend_trial, "yield", "gen", "env", n_terms = 1, chains = 2, iter = 60,
                   warmup = 20, seed = 8, progress = FALSE)
  # chunks: 1-10, 11-20 (warm-up), 21-30, ...: four finished for both chains, the fifth cut
  expect_warning(part <- with_interrupt_after(8, fit_ammi(
    extend_trial, "yield", "gen", "env", n_terms = 1, chains = 2, iter = 60, warmup = 20,
    seed = 8, progress = FALSE)), "interrupted after 40 of 60 iterations")
  expect_true(part$interrupted)
  expect_identical(part$draws[[2]]$alpha, full$draws[[2]]$alpha[1:20, , , drop = FALSE])
  expect_output(print(part), "interrupted")
  expect_s3_class(suppressWarnings(summary(part)), "summary.korvane_fit")
  expect_identical(dim(fitted(part)), c(5L, 4L))
  expect_identical(nrow(predict(part)), 20L)
  expect_length(residuals(part), nobs(part))
  expect_length(coef(part), ncol(posterior::as_draws_matrix(part)) - 1L)
  expect_s3_class(waic(part), "waic")
  expect_length(dic(part), 5L)
  expect_s3_class(prob_superior(part), "korvane_superior")
  expect_s3_class(plot(part, type = "ammi1"), "ggplot")
  expect_identical(posterior::ndraws(posterior::as_draws(part)), 40L)
  # continuing it completes the run as if nothing had happened
  done <- extend_fit(part, 0, progress = FALSE)
  expect_false(done$interrupted)
  expect_same_run(done, full, "completed")
})

test_that("a fit interrupted before its first kept draw says so in every method", {
  withr::local_options(korvane.chunk_size = 10)
  full <- fit_stability(extend_trial, "yield", "gen", "env", chains = 2, iter = 40,
                        warmup = 20, seed = 8, progress = FALSE)
  empty <- suppressWarnings(with_interrupt_after(2, fit_stability(
    extend_trial, "yield", "gen", "env", chains = 2, iter = 40, warmup = 20, seed = 8,
    progress = FALSE)))
  expect_identical(length(empty$draws[[1]]$mu), 0L)
  verbs <- list(
    fitted = function(f) fitted(f), predict = function(f) predict(f),
    plot = function(f) plot(f), prob_superior = function(f) prob_superior(f),
    waic = function(f) waic(f), dic = function(f) dic(f), coef = function(f) coef(f),
    residuals = function(f) residuals(f), as_draws = function(f) posterior::as_draws(f),
    as_draws_rvars = function(f) posterior::as_draws_rvars(f),
    summarise_draws = function(f) posterior::summarise_draws(f),
    mcmc = function(f) coda::as.mcmc.list(f))
  for (verb in names(verbs)) {
    expect_error(verbs[[verb]](empty), "holds no draws", label = verb)
  }
  expect_output(print(empty), "holds no draws")
  expect_warning(summary(empty), "holds no draws")
  expect_identical(nobs(empty), nobs(full))
  expect_same_run(extend_fit(empty, 0, progress = FALSE), full, "from nothing")
})
