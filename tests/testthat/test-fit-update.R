# update(): a fit made again from the arguments it records and the plots it holds.

update_trial <- local({
  tr <- simulate_trial(5, 4, n_terms = 1, n_replicates = 2, missing_plots = 0.1, seed = 3)
  tr$yield[4] <- NA
  tr
})

# Fitted inside a function whose frame is gone afterwards, without a seed: update() can
# neither find the data frame by its name nor draw the seed again.
update_fits <- local({
  fit_away <- function(fitter, ...) {
    trial <- update_trial
    suppressMessages(fitter(trial, "yield", "genotype", "environment",
                            replicate = "replicate", chains = 2, iter = 40, warmup = 20,
                            progress = FALSE, ...))
  }
  list(ammi = fit_away(fit_ammi, n_terms = 1), er = fit_away(fit_stability))
})

test_that("update() without changes repeats the fit draw for draw, data frame gone", {
  for (fit in update_fits) {
    again <- update(fit)
    expect_identical(again$draws, fit$draws)
    expect_identical(again$seed, fit$seed)
    kept <- setdiff(names(fit$data), "n_dropped")
    expect_identical(again$data[kept], fit$data[kept])
    expect_identical(class(again), class(fit))
  }
})

test_that("update() with changed arguments equals the fit made with them", {
  run <- list(update_trial, "yield", "genotype", "environment", replicate = "replicate",
              chains = 2, iter = 40, warmup = 20, progress = FALSE)
  direct <- function(fitter, fit, ...) {
    suppressMessages(do.call(fitter, utils::modifyList(c(run, seed = fit$seed), list(...))))
  }
  ammi <- update_fits$ammi
  er <- update_fits$er
  cases <- list(
    list(update(ammi, n_terms = 2, variance = "environment"),
         direct(fit_ammi, ammi, n_terms = 2, variance = "environment")),
    list(update(ammi, sampler = "augment", seed = 4), direct(fit_ammi, ammi, n_terms = 1,
                                                             sampler = "augment", seed = 4)),
    list(update(er, model = "shukla", iter = 30), direct(fit_stability, er, model = "shukla",
                                                         iter = 30))
  )
  for (case in cases) {
    expect_identical(case[[1]]$draws, case[[2]]$draws)
    expect_identical(case[[1]][c("model", "n_terms", "variance", "sampler", "seed", "iter")],
                     case[[2]][c("model", "n_terms", "variance", "sampler", "seed", "iter")])
  }
  # new data under the fit's columns
  doubled <- update_trial
  doubled$yield <- 2 * doubled$yield
  scaled <- update(ammi, data = doubled)
  expect_equal(scaled$data$y_obs, 2 * ammi$data$y_obs)
  expect_equal(coef(scaled)[["mu"]], 2 * coef(ammi)[["mu"]], tolerance = 1e-10)
})

test_that("update() refuses what it cannot refit, naming the argument", {
  ammi <- update_fits$ammi
  expect_error(update(ammi, response = "other"), "Changing `response` needs")
  expect_error(update(ammi, sead = 1), "unused argument")
  expect_error(update(ammi, n_terms = 9), "n_terms")
  expect_error(update(update_fits$er, n_terms = 1), "fit_stability")
  expect_error(update(fake_fit("ammi")), "does not record the arguments")
})
