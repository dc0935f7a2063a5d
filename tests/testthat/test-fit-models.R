# End to end on a small simulated trial with missing plots and absent cells.

test_that("every AMMI variant samples constrained, labelled draws", {
  d <- sim_fit_trial(n_gen = 6, n_env = 4, drop_plots = 3, drop_cells = 2)
  observed <- with(d, tapply(yield, list(gen, env), mean))
  for (model in c("ammi", "gge")) {
    for (variance in c("common", "environment")) {
      fit <- fit_ammi(d, "yield", "gen", "env", n_terms = 2, model = model,
                      variance = variance, chains = 2, iter = 120, warmup = 60, thin = 2,
                      seed = 2, progress = FALSE)
      label <- paste(model, variance)
      expect_s3_class(fit, c("korvane_ammi", "korvane_fit"))
      expect_identical(fit$model, model)
      expect_identical(fit$variance, variance)
      expect_identical(length(fit$draws[[2]]$mu), 30L)
      terms <- korvane:::term_draws(fit)
      expect_true(all(terms$lambda[, 1] > terms$lambda[, 2] & terms$lambda[, 2] > 0),
                  label = label)
      for (s in c(1, 31, 60)) {
        a <- terms$alpha[s, , ]
        g <- terms$gamma[s, , ]
        expect_equal(crossprod(a), diag(2), tolerance = 1e-8, ignore_attr = TRUE)
        expect_equal(crossprod(g), diag(2), tolerance = 1e-8, ignore_attr = TRUE)
        expect_equal(colSums(a), c(0, 0), tolerance = 1e-8, ignore_attr = TRUE)
        if (model == "ammi") expect_equal(colSums(g), c(0, 0), tolerance = 1e-8, ignore_attr = TRUE)
      }
      main <- korvane:::main_effect_draws(fit)
      if (model == "gge") expect_true(all(main$genotype == 0))
      expect_equal(rowSums(main$environment), rep(0, 60), tolerance = 1e-8)
      s2 <- korvane:::sigma2_draws(fit)
      expect_true(all(s2 > 0))
      expect_identical(is.matrix(s2), variance == "environment")
      # the fitted table follows the data wherever the trial has them
      fitted_cells <- fitted(fit)
      seen <- !is.na(observed)
      expect_gt(cor(fitted_cells[seen], observed[rownames(fitted_cells), colnames(fitted_cells)][seen]),
                0.95)
    }
  }
})

test_that("classical starting values meet the sampler's constraints", {
  d <- sim_fit_trial(n_gen = 5, n_env = 4, n_rep = 1, drop_cells = 1)
  trial <- korvane:::prepare_trial(d, "yield", "gen", "env")
  # an exactly additive table: the interaction is zero, the scores must still be valid
  additive <- d
  additive$yield <- 10 + match(d$gen, unique(d$gen)) + 2 * match(d$env, unique(d$env))
  flat <- korvane:::prepare_trial(additive, "yield", "gen", "env")
  for (case in list(list(trial, "ammi", 3L), list(trial, "gge", 3L), list(flat, "ammi", 2L))) {
    start <- korvane:::classical_ammi(case[[1]], case[[3]], case[[2]], "common")
    q <- case[[3]]
    expect_true(all(diff(start$lambda) < 0) && all(start$lambda > 0))
    expect_equal(crossprod(start$alpha), diag(q), tolerance = 1e-10, ignore_attr = TRUE)
    expect_equal(crossprod(start$gamma), diag(q), tolerance = 1e-10, ignore_attr = TRUE)
    expect_equal(colSums(start$alpha), rep(0, q), tolerance = 1e-10, ignore_attr = TRUE)
    if (case[[2]] == "ammi") {
      expect_equal(colSums(start$gamma), rep(0, q), tolerance = 1e-10, ignore_attr = TRUE)
    } else {
      expect_identical(start$tau, rep(0, 5))
    }
    expect_identical(rownames(start$alpha), case[[1]]$genotypes)
  }
  # with all terms the least-squares fit reproduces every observed cell
  full <- korvane:::classical_ammi(trial, 3L, "ammi", "common")
  cells <- full$mu + outer(full$tau, full$delta, `+`) +
    full$alpha %*% (full$lambda * t(full$gamma))
  seen <- trial$cell_n > 0
  expect_equal(cells[seen], (trial$cell_sum / pmax(trial$cell_n, 1))[seen], tolerance = 1e-6)
  # jittered starts stay valid and differ between chains
  set.seed(1)
  jittered <- korvane:::jitter_ammi_start(full, effects = TRUE)
  expect_true(all(diff(jittered$lambda) < 0))
  expect_equal(crossprod(jittered$alpha), diag(3), tolerance = 1e-10, ignore_attr = TRUE)
  expect_false(identical(jittered$alpha, full$alpha))
})

test_that("the warm-started imputation rounds reach the fixed point of the full SVD's", {
  truth <- attr(simulate_trial(30, 20, n_terms = 2, seed = 11), "truth")
  set.seed(3)
  y <- truth$cell_mean + matrix(rnorm(600, 0, 0.3), 30, 20)
  missing <- matrix(FALSE, 30, 20)
  missing[sample.int(600, 150)] <- TRUE
  y[missing] <- NA
  for (case in list(list(effects = TRUE, shrink = 0), list(effects = FALSE, shrink = 0),
                    list(effects = TRUE, shrink = 3))) {
    impute <- function(warm) {
      impute_least_squares(y, missing, 2L, case$effects, case$shrink, scale = 10, warm = warm)
    }
    full <- impute(FALSE)
    expect_equal(impute(TRUE), full, tolerance = 1e-6)
    expect_identical(full[!missing], y[!missing])
  }
})

test_that("the stability models sample what their names promise", {
  set.seed(8)
  n_gen <- 5
  n_env <- 8
  slopes <- c(0.4, 0.7, 1, 1.3, 1.6)
  env_effect <- seq(-6, 6, length.out = n_env)
  d <- expand.grid(rep = 1:2, env = paste0("E", 1:n_env), gen = paste0("G", 1:n_gen),
                   stringsAsFactors = FALSE)
  i <- match(d$gen, paste0("G", 1:n_gen))
  j <- match(d$env, paste0("E", 1:n_env))
  d$yield <- 40 + (1:n_gen)[i] + slopes[i] * env_effect[j] + rnorm(nrow(d), 0, 0.4)
  d <- d[-c(3, 4, 20), ]
  fits <- lapply(c(er = "eberhart_russell", fw = "finlay_wilkinson", sh = "shukla"),
                 function(m) fit_stability(d, "yield", "gen", "env", model = m, chains = 2,
                                           iter = 300, warmup = 100, seed = 3,
                                           priors = stability_priors(s2_d = 0.01),
                                           progress = FALSE))
  for (fit in fits) {
    expect_silent(korvane:::validate_korvane_fit(fit))
    # the grand mean is on the data's scale (the prior is centred at the mean response)
    expect_equal(mean(korvane:::main_effect_draws(fit)$mu), mean(d$yield), tolerance = 0.02)
    expect_identical(colnames(korvane:::stability_draws(fit)$slope), paste0("G", 1:5))
  }
  er <- korvane:::stability_draws(fits$er)
  expect_equal(unname(colMeans(er$slope)), slopes, tolerance = 0.1)
  fw <- korvane:::stability_draws(fits$fw)
  expect_true(all(fw$sd2 == fw$sd2[, 1]))
  expect_identical(dim(fits$fw$draws[[1]]$sd2), c(200L, 1L))
  sh <- korvane:::stability_draws(fits$sh)
  expect_true(all(sh$slope == 1))
  # forcing the slopes to one leaves the unequal slopes in the deviation variances
  expect_gt(mean(sh$sd2[, "G1"]), 10 * mean(er$sd2[, "G1"]))
})

test_that("a stability model added as a row of the model table alone is fitted and reported", {
  ns <- asNamespace("korvane")
  table <- ns$model_table
  again <- table[table$model == "finlay_wilkinson", ]
  again$model <- "fw_again"
  again$label <- "Finlay-Wilkinson again"
  unlockBinding("model_table", ns)
  assign("model_table", rbind(table, again), envir = ns)
  on.exit({
    assign("model_table", table, envir = ns)
    lockBinding("model_table", ns)
  }, add = TRUE)
  d <- sim_fit_trial(n_gen = 4, n_env = 5, drop_cells = 1)
  fits <- lapply(c("finlay_wilkinson", "fw_again"), function(m) {
    fit_stability(d, "yield", "gen", "env", model = m, chains = 2, iter = 30, warmup = 10,
                  seed = 6, progress = FALSE)
  })
  expect_identical(fits[[2]]$draws, fits[[1]]$draws)
  expect_identical(fits[[2]]$inits, fits[[1]]$inits)
  expect_output(suppressWarnings(print(fits[[2]])), "Bayesian Finlay-Wilkinson again stability model")
  expect_identical(posterior::variables(posterior::as_draws_array(fits[[2]])),
                   posterior::variables(posterior::as_draws_array(fits[[1]])))
  expect_false("prob_stability" %in% names(prob_superior(fits[[2]])$overall))
})

# LAPACK's dgesdd can fail to converge ("error code 1") on the imputed table of a very
# sparse trial; the start then takes the transpose's SVD or the cross-product's
# eigendecomposition, which give the same terms.
test_that("the classical start survives an SVD that does not converge", {
  dgesdd_fails <- function(x, nu, nv) {
    stop("error code 1 from Lapack routine 'dgesdd'")
  }
  tall_fails <- function(x, nu, nv) {
    if (nrow(x) > ncol(x)) dgesdd_fails() else svd(x, nu = nu, nv = nv)
  }
  set.seed(5)
  x <- matrix(rnorm(9 * 6), 9, 6) + outer(1:9, 6:1)
  ref <- svd(x, nu = 3, nv = 2)
  same_terms <- function(s) {
    expect_equal(s$d, ref$d, tolerance = 1e-8)
    # singular vectors are defined up to sign
    expect_equal(abs(crossprod(s$u[, 1:3], ref$u)), diag(3), tolerance = 1e-6)
    expect_equal(abs(crossprod(s$v[, 1:2], ref$v)), diag(2), tolerance = 1e-6)
    expect_identical(c(ncol(s$u), ncol(s$v)), c(3L, 2L))
  }
  for (failing in list(tall_fails, dgesdd_fails)) {
    local_korvane_binding("lapack_svd", failing)
    same_terms(korvane:::start_svd(x, nu = 3, nv = 2))
    same_terms(korvane:::swap_svd(korvane:::start_svd(t(x), nu = 2, nv = 3)))
  }

  trial <- korvane:::prepare_trial(sim_fit_trial(n_gen = 6, n_env = 5, drop_cells = 3),
                                   "yield", "gen", "env")
  expected <- korvane:::classical_ammi(trial, 2L, "ammi", "common", shrink = TRUE)
  local_korvane_binding("lapack_svd", dgesdd_fails)
  expect_equal(korvane:::classical_ammi(trial, 2L, "ammi", "common", shrink = TRUE),
               expected, tolerance = 1e-6)
  bad <- x
  bad[2, 3] <- Inf
  expect_error(korvane:::start_svd(bad), "not finite")
})
