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

test_that("auto picks the observed-data sampler whenever a plot is missing or random effects are drawn, and fits say which ran", {
  complete <- sim_fit_trial(n_gen = 5, n_env = 4)
  fixed <- ammi_priors(tau_var = 10)
  cases <- list(
    list(data = complete, sampler = "auto", ran = "observed", random = c("genotype", "cell")),
    list(data = complete, sampler = "auto", ran = "augment", priors = fixed, cells = FALSE,
         random = NULL),
    list(data = complete, sampler = "auto", ran = "observed", priors = fixed, cells = TRUE,
         random = "cell"),
    list(data = complete, model = "gge", sampler = "auto", ran = "observed", random = "cell"),
    list(data = sim_fit_trial(n_gen = 5, n_env = 4, n_rep = 1), sampler = "auto",
         ran = "observed", random = "genotype"),
    list(data = sim_fit_trial(n_gen = 5, n_env = 4, drop_plots = 1), sampler = "auto",
         ran = "observed", priors = fixed, cells = FALSE, random = NULL),
    list(data = sparse_fit_trial, sampler = "auto", ran = "observed",
         random = c("genotype", "cell")),
    list(data = sparse_fit_trial, sampler = "augment", ran = "augment", random = NULL),
    list(data = complete, sampler = "observed", ran = "observed", random = c("genotype", "cell"))
  )
  given <- function(x, default) if (is.null(x)) default else x
  for (cs in cases) {
    fit <- fit_ammi(cs$data, "yield", "gen", "env", n_terms = 1, chains = 1, iter = 20,
                    warmup = 10, seed = 1, sampler = cs$sampler, model = given(cs$model, "ammi"),
                    priors = given(cs$priors, ammi_priors()), cell_effects = cs$cells)
    expect_identical(fit$sampler, cs$ran)
    expect_identical(fit$random_effects, cs$random)
    label <- korvane:::fit_engine(fit)$label
    expect_true(any(grepl(label, capture.output(suppressWarnings(print(fit))), fixed = TRUE)))
    expect_true(any(grepl(label, suppressWarnings(summary(fit))$header, fixed = TRUE)))
  }
  # On a complete table the two samplers start from the same (unshrunken) values.
  a <- fit_ammi(complete, "yield", "gen", "env", n_terms = 1, chains = 1, iter = 20,
                warmup = 10, seed = 1, sampler = "augment")
  o <- fit_ammi(complete, "yield", "gen", "env", n_terms = 1, chains = 1, iter = 20,
                warmup = 10, seed = 1, sampler = "observed", priors = fixed,
                cell_effects = FALSE)
  expect_equal(a$start, o$start)
})

test_that("random effects the augmenting sampler cannot draw are refused", {
  complete <- sim_fit_trial(n_gen = 5, n_env = 4)
  fit_augment <- function(...) {
    fit_ammi(complete, "yield", "gen", "env", n_terms = 1, chains = 1, iter = 20,
             warmup = 10, seed = 1, sampler = "augment", ...)
  }
  expect_error(fit_augment(cell_effects = TRUE), "cannot draw cell effects")
  expect_error(fit_augment(priors = ammi_priors(nu_tau = 3)),
               "cannot draw random genotype effects")
  expect_error(fit_sparse(cell_effects = NA), "`cell_effects` must be")
  expect_error(ammi_priors(tau_var = 1, s2_tau = 2), "Give either `tau_var`")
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
