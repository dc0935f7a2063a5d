# Runs that end when the answer is ready: targets met on an easy trial, a miss reported
# when a limit comes first, the warm-up extension giving the draws of one fixed run, and
# convergence diagnostics that equal the posterior package's.
auto_trial <- sim_fit_trial(n_gen = 5, n_env = 4, n_rep = 2, seed = 4)
sparse_auto_trial <- sim_fit_trial(n_gen = 6, n_env = 5, drop_plots = 2, drop_cells = 6)

test_that("an easy trial stops once every target is met, and the summary agrees", {
  fit <- fit_stability(auto_trial, "yield", "gen", "env", model = "finlay_wilkinson",
                       chains = 2, iter = "auto", warmup = 100, seed = 3, progress = FALSE)
  expect_identical(fit$auto$status, "met")
  expect_true(fit$convergence$met)
  expect_true(all(fit$convergence$reached$met))
  expect_identical(fit$convergence$reached$criterion, rep(c("R-hat", "bulk ESS", "tail ESS"), 2))
  expect_identical(fit$convergence$reached$group, rep(c("parameters", "cells"), each = 3))
  # every summarised parameter and every cell mean was checked
  expect_identical(fit$convergence$n_parameters,
                   posterior::nvariables(korvane:::main_draws(fit)))
  expect_identical(fit$convergence$n_cells, 20L)
  expect_identical(fit$convergence$cells_checked, "all")
  expect_lt(fit$iter, 5000L)
  expect_output(print(fit), "Run length: automatic, targets met")
  expect_no_warning(s <- summary(fit))
  expect_true(all(s$parameters$rhat <= 1.01))
  expect_true(all(pmin(s$parameters$ess_bulk, s$parameters$ess_tail) >= 400))
  # the same seed stops at the same place
  again <- fit_stability(auto_trial, "yield", "gen", "env", model = "finlay_wilkinson",
                         chains = 2, iter = "auto", warmup = 100, seed = 3, progress = FALSE)
  expect_identical(again$draws, fit$draws)
})

test_that("a limit reached first is reported as a miss", {
  miss <- function(auto) {
    fit_ammi(auto_trial, "yield", "gen", "env", n_terms = 1, chains = 2, iter = "auto",
             warmup = 20, seed = 5, progress = FALSE, auto = auto)
  }
  # any run takes longer than a microsecond, and 2 x 30 draws cannot give an ESS of 400
  expect_warning(timed <- miss(auto_control(max_time = 1e-6, batch = 30)),
                 "automatic run stopped \\(time limit", class = "korvane_warning_unconverged")
  expect_identical(timed$auto$status, "time")
  expect_false(timed$convergence$met)
  expect_identical(timed$iter, 50L)
  expect_output(print(timed), "stopped at the time limit")
  expect_output(print(timed), "missed: ")
  notes <- testthat::capture_warnings(summary(timed))
  expect_true(any(grepl("missed their convergence targets.*extend_fit", notes)))
  expect_warning(capped <- miss(auto_control(max_iter = 120, batch = 30)),
                 "automatic run stopped \\(iteration limit of 120\\)")
  expect_identical(capped$auto$status, "iterations")
  expect_identical(capped$iter, 120L)
  expect_output(print(capped), "stopped at the iteration limit")
  # continuing to the targets picks up where it stopped
  more <- suppressWarnings(extend_fit(capped, "auto", auto = auto_control(max_iter = 150),
                                      progress = FALSE))
  expect_identical(more$iter, 150L)
  expect_identical(more$draws[[1]]$mu[seq_along(capped$draws[[1]]$mu)],
                   capped$draws[[1]]$mu)
})

test_that("max_iter is never passed, the warm-up counting in it", {
  capped <- function(max_iter, warmup = 100) {
    fit_stability(auto_trial, "yield", "gen", "env", model = "finlay_wilkinson", chains = 2,
                  iter = "auto", warmup = warmup, seed = 3, progress = FALSE,
                  auto = auto_control(max_iter = max_iter))
  }
  # the first stretch would run to 300; 2 x 50 draws cannot give an ESS of 400
  expect_warning(fit <- capped(150), "automatic run stopped \\(iteration limit of 150\\)")
  expect_identical(c(fit$iter, fit$ends$iteration), c(150L, 150L))
  expect_identical(fit$auto$status, "iterations")
  expect_error(capped(150, warmup = 150), "leaves no iterations after the warm-up of 150")
})

test_that("an interrupted automatic run keeps its draws and says so", {
  withr::local_options(korvane.chunk_size = 20)
  expect_warning(fit <- with_interrupt_after(12, fit_stability(
    auto_trial, "yield", "gen", "env", chains = 2, iter = "auto", warmup = 40, seed = 9,
    progress = FALSE, auto = auto_control(batch = 40))), "interrupted")
  expect_true(fit$interrupted)
  expect_identical(fit$auto$status, "interrupted")
  expect_output(print(fit), "interrupted before the targets were met")
  expect_gt(length(fit$draws[[1]]$mu), 0L)
  more <- extend_fit(fit, "auto", auto = auto_control(max_iter = 300), progress = FALSE)
  expect_false(more$interrupted)
  expect_identical(more$draws[[2]]$g[seq_along(fit$draws[[2]]$mu), ], fit$draws[[2]]$g)
})

test_that("extending the warm-up gives the draws of one run with the final warm-up", {
  # an R-hat nobody reaches keeps the chains 'unmixed', so every check restarts the window
  for (thin in c(1L, 3L)) {
    fit <- fit_ammi(auto_trial, "yield", "gen", "env", n_terms = 1, model = "gge",
                    chains = 2, iter = "auto", warmup = 10, thin = thin, seed = 6,
                    progress = FALSE,
                    auto = auto_control(rhat = 1 + 1e-9, mixed_rhat = 1 + 1e-9,
                                        max_iter = 400, batch = 40))
    expect_gt(fit$auto$restarts, 0L)
    expect_gt(fit$warmup, 10L)
    once <- fit_ammi(auto_trial, "yield", "gen", "env", n_terms = 1, model = "gge",
                     chains = 2, iter = fit$iter, warmup = fit$warmup, thin = thin, seed = 6,
                     progress = FALSE)
    expect_identical(fit$draws, once$draws, label = paste("thin", thin))
    expect_equal(fit$pointwise, once$pointwise, tolerance = 1e-12)
    expect_output(print(fit), "warm-up extended")
  }
})

# The warnings of class korvane_warning_unconverged that evaluating `expr` gives, muffled.
unconverged_warnings <- function(expr) {
  n <- 0L
  withCallingHandlers(expr, korvane_warning_unconverged = function(w) {
    n <<- n + 1L
    invokeRestart("muffleWarning")
  })
  n
}

test_that("a fit that misses the targets says so once when made and once per decision", {
  n <- unconverged_warnings(fit <- fit_ammi(
    sparse_auto_trial, "yield", "gen", "env", n_terms = 1, chains = 2, iter = 40,
    warmup = 20, seed = 2, progress = FALSE))
  expect_identical(n, 1L)
  expect_false(fit$convergence$met)
  expect_identical(fit$convergence$cells_checked, "all")
  missed <- fit$convergence$reached[!fit$convergence$reached$met, ]
  expect_true(all(c("parameters", "cells") %in% missed$group))
  expect_warning(fit_ammi(sparse_auto_trial, "yield", "gen", "env", n_terms = 1, chains = 2,
                          iter = 40, warmup = 20, seed = 2, progress = FALSE),
                 "not converged: .*extend_fit", class = "korvane_warning_unconverged")
  # once per call, also where one decision is made through another
  calls <- list(predict = quote(predict(fit)), fitted = quote(fitted(fit)),
                superior = quote(prob_superior(fit)), mega = quote(mega_environments(fit)),
                ranks = quote(rank_probabilities(fit)), index = quote(stability_index(fit)))
  for (nm in names(calls)) {
    expect_identical(unconverged_warnings(eval(calls[[nm]])), 1L, label = nm)
  }
  # continued to its targets, the fit no longer warns
  done <- extend_fit(fit, "auto", auto = auto_control(ess_bulk = 100, ess_tail = 100,
                                                      cell_ess = 50), progress = FALSE)
  expect_true(done$convergence$met)
  expect_identical(unconverged_warnings(prob_superior(done)), 0L)
})

test_that("the warm-up is extended at most max_restarts times", {
  # R-hat targets nobody reaches keep the chains 'unmixed' at every check
  run <- function(restarts) {
    suppressWarnings(fit_ammi(
      auto_trial, "yield", "gen", "env", n_terms = 1, chains = 2, iter = "auto",
      warmup = 10, seed = 6, progress = FALSE,
      auto = auto_control(rhat = 1 + 1e-9, mixed_rhat = 1 + 1e-9, max_iter = 1000,
                          batch = 40, max_restarts = restarts)))
  }
  none <- run(0L)
  expect_identical(none$auto$restarts, 0L)
  expect_identical(none$warmup, 10L)
  two <- run(2L)
  expect_identical(two$auto$restarts, 2L)
  expect_identical(two$auto$status, "iterations")
  expect_identical(two$iter, 1000L)
  # after the last extension the window only grows: most of the run is kept
  expect_gt(two$iter - two$warmup, two$warmup)
})

test_that("a seed reproduces an automatic run on a sparse trial and where it stops", {
  run <- function() {
    fit_ammi(sparse_auto_trial, "yield", "gen", "env", n_terms = 1, chains = 2, seed = 8,
             warmup = 100, progress = FALSE,
             auto = auto_control(ess_bulk = 150, ess_tail = 150, cell_ess = 50))
  }
  first <- run()
  again <- run()
  expect_identical(first$auto$status, "met")
  expect_identical(again$iter, first$iter)
  expect_identical(again$draws, first$draws)
})

test_that("the diagnostics of many quantities equal the posterior package's", {
  set.seed(7)
  ar <- function(n, chains, phi) {
    vapply(seq_len(chains), function(k) as.numeric(stats::arima.sim(list(ar = phi), n)),
           numeric(n))
  }
  with_draw <- function(x, at, value) replace(x, at, value)
  cases <- list(
    slow = ar(151, 3, 0.97), mixing = ar(150, 3, 0.3), antithetic = ar(300, 2, -0.6),
    shifted = ar(150, 3, 0.5) + rep(0.4 * 1:3, each = 150), one_chain = ar(200, 1, 0.7),
    one_chain_odd = ar(201, 1, 0.3), ties = round(ar(200, 3, 0.5)),
    binary = matrix(rep(0:1, 200), 100), one_rare = matrix(c(1, rep(0, 399)), 100),
    # a chain stuck at one value beside a moving one
    stuck = cbind(rep(1, 50), stats::rnorm(50)),
    # the only differing draw is the middle one of odd chains, left out of the split
    middle_only = with_draw(matrix(0, 101, 2), 51, 1),
    constant = matrix(2, 100, 2), within_epsilon = matrix(c(0, 1e-17), 100, 2),
    infinite = with_draw(ar(100, 2, 0.2), c(1, 7), c(-Inf, Inf)),
    all_infinite = matrix(Inf, 50, 2), not_a_number = with_draw(ar(100, 2, 0.2), 5, NaN),
    missing = with_draw(ar(100, 2, 0.2), 5, NA), n1 = matrix(1:4 / 3, 1),
    n4 = ar(4, 2, 0.1), n5 = ar(5, 2, 0.1), n6 = ar(6, 2, 0.1), n7 = ar(7, 4, 0.2),
    n12 = ar(12, 2, 0.2), n13 = ar(13, 2, 0.9)
  )
  for (name in names(cases)) {
    x <- cases[[name]]
    got <- korvane:::convergence_diagnostics(array(x, c(dim(x), 1)))
    ref <- suppressWarnings(c(posterior::rhat(x), posterior::ess_bulk(x),
                              posterior::ess_tail(x)))
    expect_equal(unname(unlist(got[, c("rhat", "ess_bulk", "ess_tail")])), ref,
                 tolerance = 1e-10, label = name)
  }
  # several quantities at once: each its own column's values
  cube <- array(c(cases$mixing, cases$shifted), c(150, 3, 2),
                dimnames = list(NULL, NULL, c("mixing", "shifted")))
  mine <- korvane:::convergence_diagnostics(cube)
  expect_identical(mine$variable, c("mixing", "shifted"))
  expect_equal(mine$rhat, unname(apply(cube, 3, posterior::rhat)), tolerance = 1e-10)
  # a half chain of one draw has no variance (posterior's split drops the matrix shape
  # there and reads chains as draws)
  short <- korvane:::convergence_diagnostics(array(ar(3, 4, 0.1), c(3, 4, 1)))
  expect_true(all(is.na(short[, c("rhat", "ess_bulk", "ess_tail")])))
  diagnose <- function(...) .Call(korvane:::`_korvane_kor_diagnostics_cpp`, ...)
  expect_error(diagnose(matrix(0, 10, 6), 3L), "`n_chains` must divide")
  expect_error(diagnose(matrix(0, 10, 6), 0L), "`n_chains` must divide")
})

test_that("auto_control checks its settings and the progress meter only moves forward", {
  expect_error(auto_control(rhat = 0.9), "rhat")
  expect_error(auto_control(ess_bulk = -1), "ess_bulk")
  expect_error(auto_control(max_time = 0), "max_time")
  expect_error(auto_control(max_iter = 1), "max_iter")
  expect_error(auto_control(rhat = 1.1, mixed_rhat = 1.05), "mixed_rhat")
  expect_output(print(auto_control(max_time = 30)), "30 s")
  expect_error(fit_ammi(auto_trial, "yield", "gen", "env", iter = "long"), "iter")
  steps <- NULL
  bar <- function(step = NULL, message = NULL, type = "update") {
    steps <<- c(steps, if (type == "finish") Inf else step)
  }
  meter <- korvane:::progress_meter(bar)
  meter$total(100)
  meter$add(60)
  meter$total(400)   # the run learns it must be longer: the bar waits, never goes back
  meter$add(100)
  meter$add(240)
  meter$finish()
  expect_identical(steps, c(0, 600, 600, 600, 990, Inf))
})
