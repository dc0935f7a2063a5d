# Methods on two small fits shared by the tests of this file. The AMMI fit has no cell
# effects: theirs are not stored, and the direct computations below read every cell's
# value from the stored draws.
methods_trial <- sim_fit_trial(n_gen = 5, n_env = 4, drop_plots = 2, drop_cells = 1)
methods_fits <- list(
  ammi = fit_ammi(methods_trial, "yield", "gen", "env", n_terms = 1, variance = "environment",
                  chains = 2, iter = 60, warmup = 30, seed = 5, progress = FALSE,
                  cell_effects = FALSE),
  er = fit_stability(methods_trial, "yield", "gen", "env", chains = 2, iter = 60,
                     warmup = 30, seed = 5, progress = FALSE)
)

# log-likelihood of every plot under every stored draw, straight from the draws
direct_loglik <- function(fit) {
  cm <- korvane:::cell_mean_draws(fit)
  s2 <- korvane:::sigma2_draws(fit)
  n_s <- dim(cm)[1]
  cell <- fit$data$y_cell + 1L
  env <- (cell - 1L) %/% length(fit$data$genotypes) + 1L
  mean_at <- matrix(cm, n_s)[, cell, drop = FALSE]
  var_at <- if (is.matrix(s2)) s2[, env, drop = FALSE] else matrix(s2, n_s, length(cell))
  y <- matrix(fit$data$y_obs, n_s, length(cell), byrow = TRUE)
  dnorm(y, mean_at, sqrt(var_at), log = TRUE)
}

test_that("WAIC and DIC agree with a direct computation from the stored draws", {
  for (fit in methods_fits) {
    ll <- direct_loglik(fit)
    w <- waic(fit)
    expect_s3_class(w, c("waic", "loo"))
    reference <- suppressWarnings(loo::waic(ll))
    expect_equal(w$estimates, reference$estimates, tolerance = 1e-8)
    expect_equal(w$pointwise[, "elpd_waic"], reference$pointwise[, "elpd_waic"],
                 tolerance = 1e-8)
    expect_identical(attr(w, "dims"), dim(ll))
    expect_equal(mean(-2 * rowSums(ll)), dic(fit)[["mean_deviance"]], tolerance = 1e-8)
  }
  d <- dic(methods_fits$er)
  expect_equal(d[["dic"]], d[["mean_deviance"]] + d[["p_d"]])
  expect_output(print(waic(methods_fits$er)), "elpd_waic")
  sh <- fit_stability(methods_trial, "yield", "gen", "env", model = "shukla", chains = 2,
                      iter = 60, warmup = 30, seed = 5, progress = FALSE)
  comparison <- loo::loo_compare(waic(methods_fits$er), waic(sh))
  expect_identical(dim(comparison)[1], 2L)
  expect_true("elpd_diff" %in% colnames(comparison))
  accumulated <- fit_stability(methods_trial, "yield", "gen", "env", chains = 2, iter = 60,
                               warmup = 30, seed = 5, pointwise = TRUE, progress = FALSE)
  expect_equal(waic(accumulated)$estimates, waic(methods_fits$er)$estimates,
               tolerance = 1e-8)
})

test_that("labels survive into summaries and exported draws", {
  fit <- methods_fits$ammi
  notes <- testthat::capture_warnings(s <- summary(fit))
  expect_gt(length(notes), 0)
  expect_match(notes, "R-hat above 1.01|ESS below 200|missed their convergence targets")
  expect_true(all(c("mu", "sigma2[E1]", "tau[G5]", "delta[E4]", "lambda[PC1]") %in%
                    s$parameters$variable))
  expect_output(print(s), "Bayesian AMMI model, 1 multiplicative term, one error variance per environment")
  suppressWarnings(expect_output(print(fit), "5 genotypes, 4 environments, 36 plots"))
  s <- suppressWarnings(summary(methods_fits$er))
  expect_true(all(c("g[G1]", "h[E2]", "slope[G3]", "sd2[G4]") %in% s$parameters$variable))
  expect_output(print(s), "19 of 20 cells observed, unbalanced")

  arr <- posterior::as_draws_array(fit)
  expect_identical(dim(arr)[1:2], c(30L, 2L))
  expect_true(all(c("alpha[G2,PC1]", "gamma[E3,PC1]", "deviance") %in% posterior::variables(arr)))
  expect_equal(as.vector(arr[, 2, "delta[E2]"]), unname(fit$draws[[2]]$delta[, "E2"]))
  df <- posterior::as_draws_df(methods_fits$er)
  expect_identical(nrow(df), 60L)
  expect_true(all(c("d[G2,E3]", "b[G1]", ".chain") %in% names(df)))
  mc <- coda::as.mcmc.list(methods_fits$er)
  expect_length(mc, 2)
  expect_identical(colnames(mc[[1]]), posterior::variables(posterior::as_draws_array(methods_fits$er)))
  expect_identical(coda::thin(mc), 1)
})

test_that("fitted and predict give labelled cell means, also for absent cells", {
  for (fit in methods_fits) {
    f <- fitted(fit)
    expect_identical(dimnames(f), list(fit$data$genotypes, fit$data$environments))
    absent <- which(fit$data$cell_n == 0, arr.ind = TRUE)
    new <- data.frame(gen = c(fit$data$genotypes[absent[1, 1]], "G1"),
                      env = c(fit$data$environments[absent[1, 2]], "E1"))
    p <- predict(fit, new, probs = c(0.5, 0.8))
    expect_named(p, c("gen", "env", "mean", "sd", "q10", "q25", "q75", "q90"))
    expect_equal(p$mean, c(f[absent[1, 1], absent[1, 2]], f["G1", "E1"]))
    expect_true(all(p$q10 <= p$q25 & p$q25 <= p$q75 & p$q75 <= p$q90 & p$sd > 0))
  }
  expect_identical(nrow(predict(methods_fits$er)), 20L)
  expect_error(predict(methods_fits$er, data.frame(gen = "G9", env = "E1")), "G9")
  expect_error(predict(methods_fits$er, data.frame(g = "G1", e = "E1")), "gen")
  expect_error(predict(methods_fits$er, probs = 2), "probs")
})
