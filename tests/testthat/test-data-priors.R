# Prior settings a fit resolves: those its random effects use, and the deviation
# variances' scale the stability models take from the trial.

test_that("a fit resolves the prior settings of the random effects it draws, and only those", {
  trial <- simulate_trial(6, 4, n_terms = 1, n_replicates = 2, seed = 3)
  fit_with <- function(...) {
    fit_ammi(trial, "yield", "genotype", "environment", replicate = "replicate",
             n_terms = 1, chains = 1, iter = 20, warmup = 10, seed = 1, progress = FALSE, ...)
  }
  v <- stats::var(trial$yield)
  cases <- list(
    list(args = list(), has = c("nu_tau", "s2_tau", "nu_r", "s2_r"), not = "tau_var"),
    list(args = list(priors = ammi_priors(tau_var = 2), cell_effects = FALSE),
         has = "tau_var", not = c("nu_tau", "s2_tau", "nu_r", "s2_r")),
    list(args = list(model = "gge"), has = c("tau_var", "nu_r"), not = "nu_tau"),
    list(args = list(sampler = "augment"), has = "tau_var", not = c("nu_tau", "nu_r"))
  )
  for (cs in cases) {
    fit <- do.call(fit_with, cs$args)
    expect_true(all(cs$has %in% names(fit$priors)), label = paste(cs$has, collapse = " "))
    expect_false(any(cs$not %in% names(fit$priors)), label = paste(cs$not, collapse = " "))
  }
  fit <- fit_with(priors = ammi_priors(s2_tau = 3))
  expect_equal(fit$priors$s2_tau, 3)
  expect_equal(fit$priors$s2_r, v / 4)
})

test_that("the deviation variances' prior scale is the trial's classical deviation variance", {
  scale_of <- function(trial, model = "eberhart_russell") {
    d <- korvane:::prepare_trial(trial, "yield", "genotype", "environment",
                                 replicate = if (max(trial$replicate) > 1) "replicate")
    korvane:::deviation_variance(d, isTRUE(korvane:::model_info(model)$slopes))
  }
  stab <- function(deviation_sd, n_replicates, seed = 2) {
    simulate_trial(40, 12, model = "eberhart_russell", n_replicates = n_replicates, sigma = 1,
                   deviation_sd = deviation_sd, slope_sd = 0.3, seed = seed)
  }
  # deviations beyond the plot error of a cell mean (1 / 3 here)
  expect_equal(scale_of(stab(1, 3)), 1, tolerance = 0.2)
  # none: near zero, and at least a tenth of the plot error of a cell mean
  none <- stab(0, 3)
  cell <- interaction(none$genotype, none$environment)
  pure <- sum((none$yield - stats::ave(none$yield, cell))^2) / (nrow(none) - nlevels(cell))
  expect_gte(scale_of(none), pure / 30 - 1e-12)
  expect_lt(scale_of(none), 0.1)
  # one plot per cell: deviations and plot error together
  expect_equal(scale_of(stab(1, 1)), 2, tolerance = 0.2)
  # Shukla's model has no slopes: the slopes' spread joins the deviations
  expect_gt(scale_of(stab(0.5, 3), "shukla"), scale_of(stab(0.5, 3)) + 0.5)
  fit <- fit_stability(stab(1, 3), "yield", "genotype", "environment",
                       replicate = "replicate", chains = 1, iter = 20, warmup = 10,
                       seed = 1, progress = FALSE)
  expect_equal(fit$priors$s2_d, scale_of(stab(1, 3)))
})
