# The routines run on the centred and scaled response: posteriors do not depend on the
# offset or the scale of the yields, and sizes or labellings that cannot be right are
# refused or reported.
units_trial <- sim_fit_trial(n_gen = 6, n_env = 5, n_rep = 2, seed = 12, drop_plots = 3)

units_fit <- function(fun, data, ...) {
  fun(data, "yield", "gen", "env", chains = 2, iter = 400, warmup = 200, seed = 14,
      progress = FALSE, ...)
}

units_cases <- list(
  ammi = list(fun = fit_ammi, args = list(n_terms = 1)),
  eberhart_russell = list(fun = fit_stability, args = list())
)

transforms <- list(shift = c(a = 1e9, b = 1), up = c(a = 0, b = 1e100),
                   down = c(a = 0, b = 1e-100), both = c(a = -5e3, b = 1e-3))

test_that("posteriors follow any offset and scale of the response", {
  for (name in names(units_cases)) {
    case <- units_cases[[name]]
    base <- do.call(units_fit, c(list(case$fun, units_trial), case$args))
    for (tr in names(transforms)) {
      a <- transforms[[tr]][["a"]]
      b <- transforms[[tr]][["b"]]
      moved <- units_trial
      moved$yield <- a + b * units_trial$yield
      fit <- do.call(units_fit, c(list(case$fun, moved), case$args))
      label <- paste(name, tr)
      s2 <- mean(korvane:::sigma2_draws(fit)) / b^2
      expect_equal(s2, mean(korvane:::sigma2_draws(base)), tolerance = 0.02, label = label)
      # the transformed data are nearly identical, and so are the draws of every
      # quantity that does not carry the response's units
      free <- if (name == "ammi") "alpha" else "b"
      # a + b y itself holds y only to about eps |a| / b
      tol <- 1e-8 + 100 * .Machine$double.eps * abs(a) / b
      expect_equal(fit$draws[[2]][[free]], base$draws[[2]][[free]], tolerance = tol,
                   label = label)
      expect_equal((fit$draws[[1]]$mu - a) / b, base$draws[[1]]$mu, tolerance = tol,
                   label = label)
      # each plot's log-density shifts by -log(b)
      n <- nobs(base)
      expect_equal(fit$draws[[1]]$deviance - 2 * n * log(b), base$draws[[1]]$deviance,
                   tolerance = tol, label = label)
      expect_equal(waic(fit)$estimates[1, 1] + n * log(b), waic(base)$estimates[1, 1],
                   tolerance = tol, label = label)
      expect_equal(dic(fit)[["deviance_at_mean"]] - 2 * n * log(b),
                   dic(base)[["deviance_at_mean"]], tolerance = 1e-4, label = label)
    }
  }
})

test_that("per-environment error variances follow the response's scale within Monte Carlo error", {
  skip_if_not_long()
  # With one error variance per environment a rounding difference grows from iteration
  # to iteration, so the chains of y and of a + b y part ways: their posterior means agree
  # within Monte Carlo error only.
  run <- function(y) {
    d <- units_trial
    d$yield <- y
    fit <- fit_ammi(d, "yield", "gen", "env", n_terms = 1, variance = "environment",
                    chains = 4, iter = 3000, warmup = 500, seed = 15, progress = FALSE)
    colMeans(korvane:::sigma2_draws(fit))
  }
  base <- run(units_trial$yield)
  for (tr in transforms[c("shift", "up", "down")]) {
    moved <- run(tr[["a"]] + tr[["b"]] * units_trial$yield) / tr[["b"]]^2
    expect_equal(mean(moved), mean(base), tolerance = 0.02)
  }
})

test_that("priors given in the data's units are mapped in exactly", {
  moved <- units_trial
  moved$yield <- 1e6 + 1e3 * units_trial$yield
  pr <- function(k) ammi_priors(mu_mean = 10 * k[1] + k[2], mu_var = 4 * k[1]^2,
                                lambda_var = 50 * k[1]^2, s2 = 0.2 * k[1]^2)
  base <- units_fit(fit_ammi, units_trial, n_terms = 1, priors = pr(c(1, 0)))
  fit <- units_fit(fit_ammi, moved, n_terms = 1, priors = pr(c(1e3, 1e6)))
  expect_equal(fit$draws[[1]]$lambda / 1e3, base$draws[[1]]$lambda, tolerance = 1e-6)
  expect_identical(fit$priors$mu_var, 4e6)
})

test_that("a response that double precision cannot square is refused clearly", {
  huge <- units_trial
  huge$yield <- huge$yield * 1e200
  expect_error(fit_ammi(huge, "yield", "gen", "env", n_terms = 1, progress = FALSE),
               "double precision")
  tiny <- units_trial
  tiny$yield <- tiny$yield * 1e-200
  expect_error(fit_stability(tiny, "yield", "gen", "env", progress = FALSE),
               "double precision")
})

test_that("n_rep far from the plots of the cells is reported with its likely cause", {
  d <- units_trial
  d$plot <- seq_len(nrow(d))
  expect_warning(fit_ammi(d, "yield", "gen", "env", replicate = "plot", n_terms = 1,
                          chains = 1, iter = 4, warmup = 2, progress = FALSE),
                 "plot-ID")
  expect_warning(fit_ammi(d, "yield", "gen", "env", n_rep = 20, n_terms = 1, chains = 1,
                          iter = 4, warmup = 2, progress = FALSE),
                 "n_rep.? = 20 plots per cell, but no cell has more than 2")
  # a check variety with six plots per environment, the others with two
  checks <- d[d$gen == "G1", ]
  repeated <- rbind(d, checks, checks)
  expect_warning(fit_ammi(repeated, "yield", "gen", "env", n_terms = 1, chains = 1,
                          iter = 4, warmup = 2, progress = FALSE),
                 "repeated check plots")
  expect_error(fit_ammi(d, "yield", "gen", "env", n_rep = 1, n_terms = 1,
                        progress = FALSE), "at least 2")
  expect_no_warning(without_unconverged(fit_ammi(
    d, "yield", "gen", "env", replicate = "rep", n_terms = 1, chains = 1, iter = 4,
    warmup = 2, progress = FALSE)))
  # replicate labels nested in the environments (R1-R2 at one site, R3-R4 at the next)
  nested <- d
  nested$rep <- paste0("R", (match(d$env, unique(d$env)) - 1) * 2 + as.integer(factor(d$rep)))
  fit <- expect_no_warning(without_unconverged(fit_ammi(
    nested, "yield", "gen", "env", replicate = "rep", n_terms = 1, chains = 1, iter = 4,
    warmup = 2, progress = FALSE)))
  expect_identical(fit$data$n_rep, 2L)
})

test_that("a run whose draws cannot be stored is refused before it starts", {
  withr::local_options(korvane.max_bytes = 1e5)
  expect_error(fit_ammi(units_trial, "yield", "gen", "env", n_terms = 2, chains = 4,
                        iter = 2000, progress = FALSE),
               "would take about 1.*MB")
  expect_error(fit_stability(units_trial, "yield", "gen", "env", iter = "auto",
                             progress = FALSE), "korvane.max_bytes")
  fit <- fit_stability(units_trial, "yield", "gen", "env", chains = 1, iter = 20,
                       warmup = 10, progress = FALSE)
  expect_error(extend_fit(fit, 1e6), "would take")
})
