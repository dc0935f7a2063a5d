# Predictive laws of cells: prediction intervals, leave-one-cell-out, and the notes that
# print() and summary() share.

pred_trial <- simulate_trial(6, 5, model = "eberhart_russell", n_replicates = 2, seed = 8,
                             absent_cells = 0.2, deviation_sd = 1.2)
pred_fits <- list(
  ammi = fit_ammi(pred_trial, "yield", "genotype", "environment", n_terms = 1,
                  variance = "environment", chains = 2, iter = 400, warmup = 200, seed = 2,
                  progress = FALSE, cell_effects = FALSE),
  er = fit_stability(pred_trial, "yield", "genotype", "environment", chains = 2, iter = 400,
                     warmup = 200, seed = 2, progress = FALSE),
  ammi_cells = fit_ammi(pred_trial, "yield", "genotype", "environment", n_terms = 1,
                        variance = "environment", chains = 2, iter = 400, warmup = 200,
                        seed = 2, progress = FALSE, cell_effects = TRUE)
)

# Every cell's joint log density of its plots under every draw, plot by plot; for
# stability fits the deviation is integrated out by the multivariate normal law of the
# cell's plots.
direct_cell_loglik <- function(fit) {
  law <- korvane:::cell_law_draws(fit)
  n_s <- dim(law$line)[1]
  n_i <- length(fit$data$genotypes)
  cells <- which(fit$data$cell_n > 0)
  sapply(cells, function(c) {
    y <- fit$data$y_obs[fit$data$y_cell + 1L == c]
    i <- (c - 1L) %% n_i + 1L
    j <- (c - 1L) %/% n_i + 1L
    vapply(seq_len(n_s), function(s) {
      cov <- diag(law$noise[s, j], length(y)) + law$spread[s, i]
      m <- rep(law$line[s, c], length(y))
      -0.5 * (length(y) * log(2 * pi) + determinant(cov)$modulus +
                sum((y - m) * solve(cov, y - m)))
    }, numeric(1))
  })
}

test_that("loo() is PSIS-LOO over cells from the stored draws", {
  for (fit in pred_fits) {
    ll <- direct_cell_loglik(fit)
    l <- suppressWarnings(loo(fit))
    expect_s3_class(l, "psis_loo")
    expect_identical(dim(l$pointwise)[1], sum(fit$data$cell_n > 0))
    expect_identical(rownames(l$pointwise)[1], "G1:E1")
    expect_equal(unname(l$pointwise[, "elpd_loo"]),
                 suppressWarnings(loo::loo(ll))$pointwise[, "elpd_loo"], tolerance = 0.05)
    expect_equal(unname(korvane:::cells_log_lik(fit, which(fit$data$cell_n > 0))),
                 unname(ll), tolerance = 1e-10)
  }
  withr::local_options(korvane.loo_max_bytes = 1000)
  expect_error(loo(pred_fits$ammi), "korvane.loo_max_bytes")
})

test_that("prediction intervals add the plot error; absent stability cells get their deviation", {
  for (fit in pred_fits[c("ammi", "er")]) {
    mean <- predict(fit, probs = 0.9)
    one <- predict(fit, interval = "prediction", probs = 0.9)
    four <- predict(fit, interval = "prediction", probs = 0.9, n_plots = 4)
    expect_equal(one$mean, mean$mean)
    expect_equal(one$mean, as.vector(fitted(fit)))
    expect_true(all(one$sd > four$sd & four$sd > mean$sd))
    expect_true(all(one$q5 < four$q5 & one$q95 > four$q95))
  }
  # An AMMI cell mean is fixed by the draw: its quantiles are the sample quantiles.
  cm <- korvane:::cell_mean_draws(pred_fits$ammi)
  expect_equal(predict(pred_fits$ammi)$q95,
               unname(apply(matrix(cm, dim(cm)[1]), 2, quantile, 0.95)))
  # The mixture quantiles solve the mixture's distribution function.
  law <- korvane:::cell_predictive(pred_fits$ammi, 1:30, 1)
  q <- korvane:::mixture_quantiles(law$mean, law$var, c(0.05, 0.5, 0.95))
  for (k in 1:3) {
    expect_equal(korvane:::mixture_cdf(q[k, ], law$mean, law$var), rep(c(0.05, 0.5, 0.95)[k], 30),
                 tolerance = 1e-8)
  }
  # The sampler draws the deviation of an empty cell from N(0, sd2) given the rest: its
  # stored draws and the integrated law agree within Monte Carlo error.
  fit <- pred_fits$er
  absent <- which(fit$data$cell_n == 0)
  law <- korvane:::cell_law_draws(fit)
  stored <- matrix(law$line, dim(law$line)[1])[, absent] +
    matrix(korvane:::stack_draws(fit, "d"), dim(law$line)[1])[, absent]
  p <- predict(fit, korvane:::read_newdata(fit$data, NULL)$labels[absent, ],
               probs = 0.8)
  expect_true(all(abs(apply(stored, 2, quantile, 0.9) - p$q90) < 0.25 * p$sd))
  expect_true(all(abs(apply(stored, 2, quantile, 0.1) - p$q10) < 0.25 * p$sd))
  expect_true(all(abs(apply(stored, 2, sd) - p$sd) < 0.2 * p$sd))
  on_line <- apply(matrix(law$line, dim(law$line)[1])[, absent], 2, sd)
  expect_true(all(p$sd > 1.15 * on_line))
})

test_that("AMMI cell effects: a cell without plots gets N(0, sigma2_r), an observed one its posterior", {
  fit <- pred_fits$ammi_cells
  line <- matrix(korvane:::cell_mean_draws(fit), korvane:::n_draws(fit))
  s2r <- korvane:::stack_draws(fit, "sigma2_r")
  noise <- korvane:::sigma2_draws(fit)
  n <- as.vector(fit$data$cell_n)
  env <- (seq_along(n) - 1L) %/% 6L + 1L
  p <- predict(fit)
  absent <- n == 0
  expect_equal(p$mean[absent], colMeans(line[, absent]))
  expect_equal(p$sd[absent]^2, apply(line[, absent], 2, var) + mean(s2r))
  # an observed cell: r_ij given the draw is the cell mean's deviation from the line, shrunk
  ybar <- as.vector(fit$data$cell_sum) / pmax(n, 1)
  seen <- which(!absent)
  shrink <- s2r / (s2r + noise[, env[seen]] / rep(n[seen], each = length(s2r)))
  expected <- line[, seen] + shrink * (rep(ybar[seen], each = length(s2r)) - line[, seen])
  expect_equal(p$mean[seen], unname(colMeans(expected)))
  # shrunk towards the plots, away from the line
  expect_true(all(abs(p$mean[seen] - ybar[seen]) <= abs(colMeans(line[, seen]) - ybar[seen])))
  one <- predict(fit, interval = "prediction")
  expect_true(all(one$sd > p$sd))
})

test_that("predict() refuses unknown arguments and bad settings", {
  fit <- pred_fits$ammi
  expect_error(predict(fit, intervals = "prediction"), "has no argument .*intervals")
  expect_error(predict(fit, NULL, "prediction", c(0.1, 0.9), 1, 2), "has no argument")
  expect_error(predict(fit, interval = "confidence"), "interval")
  expect_error(predict(fit, interval = "prediction", n_plots = 0), "n_plots")
})

test_that("print() warns when summary() does, with the same notes", {
  fit <- fit_ammi(pred_trial, "yield", "genotype", "environment", n_terms = 1, chains = 2,
                  iter = 40, warmup = 20, seed = 2, progress = FALSE)
  from_summary <- testthat::capture_warnings(summary(fit))
  from_print <- testthat::capture_warnings(capture.output(print(fit)))
  expect_gt(length(from_print), 0)
  expect_identical(from_print, from_summary)
  expect_match(from_print, "R-hat above 1.01|ESS below", all = FALSE)
})

test_that("stability fits on one plot per cell say that sigma2 and sd2 are confounded", {
  single <- simulate_trial(6, 5, model = "eberhart_russell", n_replicates = 1, seed = 9)
  for (model in c("eberhart_russell", "finlay_wilkinson")) {
    fit <- fit_stability(single, "yield", "genotype", "environment", model = model,
                         chains = 2, iter = 60, warmup = 30, seed = 1, progress = FALSE)
    notes <- testthat::capture_warnings(capture.output(print(fit)))
    expect_match(notes, "one plot per cell.*confounded", all = FALSE)
    expect_match(notes, "replicate.*fit_ammi\\(\\)", all = FALSE)
    expect_match(notes, if (model == "finlay_wilkinson") "its slope" else "stability probabilities",
                 all = FALSE)
    expect_identical(suppressWarnings(summary(fit))$notes,
                     c(korvane:::diagnose(suppressWarnings(summary(fit))$parameters, 2),
                       korvane:::auto_notes(fit), korvane:::identification_notes(fit)))
  }
  replicated <- testthat::capture_warnings(summary(pred_fits$er))
  expect_false(any(grepl("confounded", replicated)))
  expect_length(korvane:::identification_notes(pred_fits$ammi), 0)
})

test_that("per-environment variances on one plot per cell say how little each rests on", {
  few <- simulate_trial(5, 6, n_terms = 1, n_replicates = 1, seed = 4)
  many <- simulate_trial(12, 4, n_terms = 1, n_replicates = 1, seed = 4)
  note <- function(trial, variance, n_terms = 2) {
    fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = n_terms,
                    variance = variance, chains = 1, iter = 20, seed = 1, progress = FALSE)
    korvane:::identification_notes(fit)
  }
  expect_match(note(few, "environment"), "about 2 residual values.*2 term scores")
  expect_length(note(few, "common"), 0)
  expect_length(note(many, "environment"), 0)   # 12 - 1 - 2 = 9 left per environment
})
