# Keeping some groups of draws, thinning inside the routine, and the methods that form
# cell means a block of cells or of draws at a time.

keep_trial <- simulate_trial(7, 5, model = "eberhart_russell", n_replicates = 2, seed = 8,
                             absent_cells = 0.2, deviation_sd = 1.2)
keep_fit <- function(family, keep = NULL, iter = 120, ...) {
  if (family == "ammi") {
    fit_ammi(keep_trial, "yield", "genotype", "environment", n_terms = 2, chains = 2,
             iter = iter, warmup = 40, seed = 5, progress = FALSE, keep = keep, ...)
  } else {
    fit_stability(keep_trial, "yield", "genotype", "environment", chains = 2, iter = iter,
                  warmup = 40, seed = 5, progress = FALSE, keep = keep, ...)
  }
}
keep_full <- list(ammi = keep_fit("ammi"), stability = keep_fit("stability"))
# what every AMMI fit of this trial keeps: with its replicates the fit draws the variances of
# random genotype and cell effects
ammi_small <- c("mu", "sigma2", "sigma2_tau", "sigma2_r")

test_that("a fit keeps the draws of its groups, from the same chains, and continues exactly", {
  cases <- list(list(family = "ammi", keep = "terms", stored = c(ammi_small, "lambda", "deviance")),
                list(family = "ammi", keep = character(0), stored = c(ammi_small, "deviance")),
                list(family = "stability", keep = c("effects", "regression"),
                     stored = c("mu", "sigma2", "g", "h", "b", "sd2", "deviance")))
  for (case in cases) {
    full <- keep_full[[case$family]]
    part <- keep_fit(case$family, case$keep)
    for (chain in seq_along(full$draws)) {
      expect_identical(part$draws[[chain]], full$draws[[chain]][case$stored])
    }
    # the chains end with their complete state, so a continued fit stays the same chains
    expect_identical(part$ends[c("iteration", "states", "streams")],
                     full$ends[c("iteration", "states", "streams")])
    longer <- extend_fit(part, 60, progress = FALSE)
    once <- keep_fit(case$family, iter = 180)
    expect_identical(longer$draws[[2]], once$draws[[2]][case$stored])
    # only what is kept counts against the memory limit
    run <- list(chains = 2L, iter = 120L, warmup = 40L, thin = 1L)
    per_draw <- sum(vapply(full$draws[[1]][case$stored], function(x) length(x) / 80, 1))
    expect_identical(korvane:::check_storage(part, run), 8 * per_draw * 80 * 2)
    expect_lt(korvane:::check_storage(part, run), korvane:::check_storage(full, run))
  }
})

test_that("thinning keeps every thin-th iteration inside the routine and counts in the memory estimate", {
  full <- keep_full$stability
  thinned <- keep_fit("stability", thin = 5)
  rows <- seq(1, 80, by = 5)
  for (key in names(full$draws[[1]])) {
    expect_identical(thinned$draws[[2]][[key]], korvane:::slice_draws(full$draws[[2]][[key]], rows))
  }
  run <- list(chains = 2L, iter = 120L, warmup = 40L, thin = 5L)
  expect_identical(korvane:::check_storage(thinned, run),
                   korvane:::check_storage(full, modifyList(run, list(thin = 1L))) / 5)
  withr::local_options(korvane.max_bytes = 100)
  expect_error(keep_fit("stability", thin = 5), "16 kept draws")
})

test_that("methods work with what was kept or name the group they need", {
  terms_only <- keep_fit("ammi", "terms")
  expect_s3_class(as_draws_array(terms_only), "draws_array")
  expect_named(coef(terms_only), c(ammi_small, "lambda[PC1]", "lambda[PC2]"))
  expect_true(all(c("mu", "sigma2", "lambda[PC1]") %in%
                    suppressWarnings(summary(terms_only))$parameters$variable))
  expect_output(suppressWarnings(print(terms_only)), "not kept: effects, scores")
  expect_s3_class(waic(keep_fit("ammi", "terms", pointwise = TRUE)), "waic")
  # with its cell effects (replicated plots) the fit's sampler accumulates WAIC's summaries,
  # whatever it keeps (a fit without them needs the cell means: test-draws-loglik.R)
  expect_s3_class(waic(terms_only), "waic")
  expect_s3_class(plot(terms_only, type = "lambda"), "ggplot")
  needs <- list(
    fitted = function(f) fitted(f), predict = function(f) predict(f),
    loo = function(f) loo(f), dic = function(f) dic(f),
    residuals = function(f) residuals(f),
    superior = function(f) prob_superior(f), won = function(f) which_won_where(f),
    ranks = function(f) rank_probabilities(f), biplot = function(f) plot(f, type = "biplot"),
    auto = function(f) extend_fit(f, "auto"))
  for (name in names(needs)) {
    expect_error(needs[[name]](terms_only), class = "korvane_error_not_kept",
                 info = name)
  }
  err <- expect_error(fitted(terms_only), class = "korvane_error_not_kept")
  expect_match(conditionMessage(err), "effects.*scores")
  expect_match(conditionMessage(err), "keep = c\\(\"terms\"\\)")
  expect_identical(deparse(err$call[[1]]), "fitted")
  expect_error(keep_fit("ammi", "terms", iter = "auto"), "iter = \"auto\"")

  # a stability fit without the cell deviations predicts cells and scores held-out ones
  lean <- keep_fit("stability", c("effects", "regression"))
  absent <- korvane:::read_newdata(lean$data, NULL)$labels[lean$data$cell_n == 0, ]
  expect_identical(predict(lean, absent), predict(keep_full$stability, absent))
  expect_identical(suppressWarnings(loo(lean))$pointwise,
                   suppressWarnings(loo(keep_full$stability))$pointwise)
  expect_error(fitted(lean), "\"cells\"")
  expect_identical(rank_probabilities(keep_fit("stability", c("effects", "regression", "cells"))),
                   rank_probabilities(keep_full$stability))
})

test_that("keep is checked", {
  expect_error(keep_fit("ammi", "cells"), "does not store: \"cells\"")
  expect_error(keep_fit("stability", c("scores", "terms")), "groups .*fit_stability")
  expect_error(keep_fit("ammi", NA_character_), "character vector of draw groups")
  expect_error(keep_fit("ammi", 1), "character vector of draw groups")
})

test_that("cell means in blocks of one cell or one draw give the same results", {
  methods <- list(
    fitted = function(f) fitted(f),
    predict = function(f) predict(f, interval = "prediction"),
    loo = function(f) suppressWarnings(loo(f))$pointwise,
    genotypes = function(f) korvane:::genotype_mean_draws(f),
    environments = function(f) korvane:::environment_mean_draws(f),
    superior = function(f) prob_superior(f),
    won = function(f) which_won_where(f),
    cells = function(f) korvane:::cell_table(f),
    check = function(f) korvane:::check_convergence(f, auto_control()))
  for (fit in keep_full) {
    whole <- lapply(methods, function(m) m(fit))
    withr::with_options(list(korvane.block_bytes = 1), {
      expect_length(korvane:::draw_blocks(fit), korvane:::n_draws(fit))
      blocked <- lapply(methods, function(m) m(fit))
    })
    expect_identical(blocked, whole)
    # and the same cell means as the whole table at once
    cm <- korvane:::cell_mean_draws(fit)
    expect_identical(whole$fitted, colMeans(cm))
    expect_identical(unname(whole$genotypes), unname(rowMeans(cm, dims = 2)))
  }
})
