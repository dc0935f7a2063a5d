# Random genotype effects and cell effects of the observed-data sampler: the variances are
# recovered from simulated trials, and genotypes seen in few environments are shrunk as a
# mixed model with random genotypes shrinks them.

test_that("sigma2_tau, sigma2_r and sigma2 are recovered, in both variance modes", {
  trial <- simulate_trial(40, 8, n_terms = 1, n_replicates = 3, genotype_sd = 1.5,
                          cell_sd = 0.6, sigma = 0.5, absent_cells = 0.2, seed = 11)
  truth <- attr(trial, "truth")
  seen <- truth$present
  realised <- c(sigma2_tau = mean(truth$tau^2), sigma2_r = mean(truth$r[seen]^2),
                sigma2 = 0.25)
  for (variance in c("common", "environment")) {
    fit <- fit_ammi(trial, "yield", "genotype", "environment", replicate = "replicate",
                    n_terms = 1, variance = variance, chains = 2, iter = 1200, warmup = 400,
                    seed = 3, progress = FALSE)
    expect_identical(fit$random_effects, c("genotype", "cell"))
    d <- posterior::as_draws_matrix(fit)
    for (v in c("sigma2_tau", "sigma2_r")) {
      q <- stats::quantile(d[, v], c(0.01, 0.99))
      expect_true(realised[[v]] > q[[1]] && realised[[v]] < q[[2]],
                  label = sprintf("%s (%s): %.3g in [%.3g, %.3g]", v, variance,
                                  realised[[v]], q[[1]], q[[2]]))
    }
    s2 <- as.matrix(d[, grep("^sigma2(\\[|$)", colnames(d))])
    expect_true(all(abs(colMeans(s2) / realised[["sigma2"]] - 1) < 0.6))
    expect_equal(mean(s2), realised[["sigma2"]], tolerance = 0.15)
  }
})

# A trial where most genotypes were tested in one or two environments beside checks tested
# in all, without interaction: the AMMI model with no terms and random genotype effects is
# then the mixed model y ~ env + (1 | gen).
thin_trial <- function(seed = 5, n_i = 60, n_j = 10, n_checks = 8) {
  set.seed(seed)
  tau <- stats::rnorm(n_i, 0, 1)
  delta <- stats::rnorm(n_j, 0, 3)
  cells <- do.call(rbind, lapply(seq_len(n_i), function(i) {
    env <- if (i <= n_checks) seq_len(n_j) else sample(n_j, sample(1:2, 1))
    data.frame(gen = sprintf("G%02d", i), env = sprintf("E%02d", env), i = i, j = env)
  }))
  cells$yield <- 50 + tau[cells$i] + delta[cells$j] + stats::rnorm(nrow(cells), 0, 1.2)
  cells
}

test_that("thinly tested genotypes are shrunk as lme4's random genotype effects are", {
  skip_if_not_installed("lme4")
  d <- thin_trial()
  fit <- fit_ammi(d, "yield", "gen", "env", n_terms = 0, chains = 2, iter = 2000,
                  warmup = 500, seed = 2, progress = FALSE)
  fixed <- fit_ammi(d, "yield", "gen", "env", n_terms = 0, chains = 2, iter = 2000,
                    warmup = 500, seed = 2, progress = FALSE,
                    priors = ammi_priors(tau_var = 6.25 * stats::var(d$yield)))
  m <- lme4::lmer(yield ~ env + (1 | gen), data = d)
  blup <- lme4::ranef(m)$gen[fit$data$genotypes, 1]
  blup <- blup - mean(blup)
  random_tau <- colMeans(korvane:::stack_draws(fit, "tau"))
  fixed_tau <- colMeans(korvane:::stack_draws(fixed, "tau"))
  thin <- table(d$gen)[fit$data$genotypes] <= 2
  # close to the BLUPs, which integrating over sigma2_tau moves only a little
  expect_gt(stats::cor(random_tau, blup), 0.99)
  expect_lt(max(abs(random_tau - blup)[thin]), 0.25)
  # a fixed wide prior barely shrinks them: they keep the spread of their few cells
  shrunk <- function(tau) stats::sd(tau[thin]) / stats::sd(blup[thin])
  expect_lt(abs(shrunk(random_tau) - 1), 0.1)
  expect_gt(shrunk(fixed_tau), 1.3)
  # the genotype variance, against lme4's REML estimate
  s2 <- korvane:::stack_draws(fit, "sigma2_tau")
  reml <- as.data.frame(lme4::VarCorr(m))$vcov[1]
  expect_true(reml > stats::quantile(s2, 0.05) && reml < stats::quantile(s2, 0.95))
})

test_that("a cell effect is predicted for untested cells and shrunk for tested ones", {
  trial <- simulate_trial(12, 6, n_terms = 1, n_replicates = 3, cell_sd = 1, sigma = 0.4,
                          absent_cells = 0.25, seed = 12)
  fit_cells <- function(cells) {
    fit_ammi(trial, "yield", "genotype", "environment", replicate = "replicate",
             n_terms = 1, chains = 2, iter = 600, warmup = 300, seed = 1, progress = FALSE,
             cell_effects = cells)
  }
  fit <- fit_cells(NULL)
  without <- fit_cells(FALSE)
  empty <- which(fit$data$cell_n == 0)
  # the interval of an untested cell mean holds the cell effects' spread
  p <- predict(fit, korvane:::read_newdata(fit$data, NULL)$labels[empty, ])
  q <- predict(without, korvane:::read_newdata(without$data, NULL)$labels[empty, ])
  expect_true(all(p$sd > q$sd))
  expect_gt(mean(korvane:::stack_draws(fit, "sigma2_r")), 0.5)
  # without cell effects the plot error takes them up
  s2 <- function(f) mean(korvane:::sigma2_draws(f))
  expect_gt(s2(without), 2 * s2(fit))
})
