# The posterior package's verbs, bayesplot and base R's model generics on a fit.
verbs_trial <- sim_fit_trial(n_gen = 5, n_env = 4, drop_plots = 2, drop_cells = 1)
verbs_fits <- list(
  ammi = fit_ammi(verbs_trial, "yield", "gen", "env", n_terms = 2, variance = "environment",
                  chains = 2, iter = 50, warmup = 20, seed = 31, progress = FALSE),
  fw = fit_stability(verbs_trial, "yield", "gen", "env", model = "finlay_wilkinson",
                     chains = 3, iter = 40, warmup = 20, seed = 31, progress = FALSE)
)

test_that("every posterior conversion of a fit holds the same draws", {
  for (fit in verbs_fits) {
    arr <- posterior::as_draws_array(fit)
    expect_s3_class(posterior::as_draws(fit), "draws_array")
    expect_identical(posterior::as_draws(fit), arr)
    for (convert in list(posterior::as_draws_list, posterior::as_draws_matrix,
                         posterior::as_draws_df, posterior::as_draws_rvars)) {
      back <- posterior::as_draws_array(convert(fit))
      expect_identical(posterior::nchains(back), fit$chains)
      expect_equal(unclass(back[, , posterior::variables(arr)]), unclass(arr),
                   ignore_attr = TRUE)
    }
    table <- suppressWarnings(posterior::summarise_draws(fit))
    expect_identical(table$variable, posterior::variables(arr))
    expect_equal(as.numeric(table$mean), unname(colMeans(posterior::as_draws_matrix(fit))))
  }
  # random variables keep the labels of the fit as dimension names
  rv <- posterior::as_draws_rvars(verbs_fits$ammi)
  expect_identical(dimnames(rv$alpha), list(paste0("G", 1:5), c("PC1", "PC2")))
  expect_identical(names(rv$sigma2), paste0("E", 1:4))
  expect_equal(posterior::draws_of(rv$gamma)[, "E3", "PC2"],
               c(verbs_fits$ammi$draws[[1]]$gamma[, "E3", "PC2"],
                 verbs_fits$ammi$draws[[2]]$gamma[, "E3", "PC2"]), ignore_attr = TRUE)
})

test_that("bayesplot draws traces from as_draws() and from the fit itself", {
  skip_if_not_installed("bayesplot")
  for (x in list(posterior::as_draws(verbs_fits$fw), verbs_fits$fw, verbs_fits$ammi)) {
    p <- bayesplot::mcmc_trace(x, pars = c("mu", "deviance"))
    expect_s3_class(p, "ggplot")
    expect_identical(sort(unique(as.character(p$data$parameter))), c("deviance", "mu"))
  }
  cube <- as.array(verbs_fits$ammi)
  m <- as.matrix(verbs_fits$ammi)
  expect_identical(dim(cube), dim(posterior::as_draws_array(verbs_fits$ammi)))
  expect_equal(m, unclass(posterior::as_draws_matrix(verbs_fits$ammi)), ignore_attr = TRUE)
  expect_identical(colnames(m), dimnames(cube)$variable)
  arr <- posterior::as_draws_array(verbs_fits$ammi)
  for (verb in c("variables", "nvariables", "ndraws", "nchains", "niterations")) {
    f <- getExportedValue("posterior", verb)
    expect_identical(f(verbs_fits$ammi), f(arr), label = verb)
  }
  expect_identical(posterior::subset_draws(verbs_fits$ammi, variable = "mu", chain = 2),
                   posterior::subset_draws(arr, variable = "mu", chain = 2))
})

test_that("coef, residuals and nobs follow the draws and the data", {
  for (fit in verbs_fits) {
    est <- coef(fit)
    m <- posterior::as_draws_matrix(fit)
    expect_identical(names(est), setdiff(colnames(m), "deviance"))
    expect_equal(est, colMeans(m)[names(est)])
    res <- residuals(fit)
    expect_length(res, nobs(fit))
    expect_identical(nobs(fit), nrow(verbs_trial))
    cell <- fit$data$y_cell + 1L
    expect_equal(res, fit$data$y_obs - fitted(fit)[cell])
  }
  # the data's order: the residual of a plot belongs to its genotype and environment
  fit <- verbs_fits$fw
  f <- fitted(fit)
  k <- 7
  expect_equal(residuals(fit)[k],
               verbs_trial$yield[k] - f[verbs_trial$gen[k], verbs_trial$env[k]])
})

test_that("messages obey progress", {
  # Fold fits of 20 iterations: the messages do not depend on the length of the runs.
  expect_no_message(compare_terms(verbs_trial, response = "yield", genotype = "gen",
                                  environment = "env", n_terms = 0:1, chains = 1, iter = 20,
                                  warmup = 10, cv_iter = 20, seed = 1, progress = FALSE))
  withr::local_options(progressr.enable = FALSE)
  expect_message(compare_terms(verbs_trial, response = "yield", genotype = "gen",
                               environment = "env", n_terms = 0:1, chains = 1, iter = 20,
                               warmup = 10, cv_iter = 20, seed = 1, progress = TRUE),
                 "Fitting 1 multiplicative term")
})
