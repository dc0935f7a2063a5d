test_that("PC1 genotype scores increase with the genotype means, fitted values unchanged", {
  flipped <- 0L
  for (model in c("ammi", "gge")) {
    for (seed in 1:4) {
      trial <- simulate_trial(7, 6, n_terms = 2, n_replicates = 1, seed = seed,
                              genotype_sd = 3)
      data <- prepare_trial(trial, "yield", "genotype", "environment")
      y <- data$cell_sum / data$cell_n
      start <- classical_ammi(data, 2L, model, "common")
      means <- rowMeans(y)
      expect_gt(sum(start$alpha[, 1] * (means - mean(means))), 0)
      raw <- ammi_least_squares(y, 2L, model_info(model)$genotype_effects)
      if (sum(raw$alpha[, 1] * (means - mean(means))) < 0) flipped <- flipped + 1L
      fitted <- start$alpha %*% (start$lambda * t(start$gamma))
      expect_equal(unname(fitted), raw$alpha %*% (raw$lambda * t(raw$gamma)))
    }
  }
  # The cases include starts that had to be reversed.
  expect_gt(flipped, 0L)
})

test_that("the draws keep the orientation of the start", {
  trial <- simulate_trial(8, 6, n_terms = 2, n_replicates = 2, seed = 3, genotype_sd = 3)
  for (model in c("ammi", "gge")) {
    fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 2, model = model,
                    chains = 2, iter = 200, warmup = 100, seed = 5, progress = FALSE)
    pc1 <- colMeans(term_draws(fit)$alpha[, , 1])
    expect_gt(cor(pc1, colMeans(genotype_mean_draws(fit))), 0, label = model)
  }
})
