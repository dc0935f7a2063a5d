# Recovery of known slopes and deviation variances from simulated trials.

simulate_stab_trial <- function(b, sd2, sigma2, n_col, n_rep, seed, n_empty = 6) {
  set.seed(seed)
  n_row <- length(b)
  g <- seq(-1, 1, length.out = n_row)
  h <- seq(-3, 3, length.out = n_col)
  d <- matrix(rnorm(n_row * n_col, sd = sqrt(rep(sd2, length.out = n_row))), n_row, n_col)
  cells <- expand.grid(row = seq_len(n_row), col = seq_len(n_col))
  reps <- rep(n_rep, nrow(cells))
  reps[sample(nrow(cells), n_empty)] <- 0
  row <- rep(cells$row, reps)
  col <- rep(cells$col, reps)
  mean <- 10 + g[row] + (1 + b[row]) * h[col] + d[cbind(row, col)]
  cell_table(mean + rnorm(length(row), sd = sqrt(sigma2)), row, col, n_row, n_col)
}

# Posterior summaries of draws (iterations x parameters) after a burn-in, against truth:
# the standardised error of each posterior mean and whether the 90% interval covers it.
recovery <- function(draws, burn, truth) {
  x <- draws[-seq_len(burn), , drop = FALSE]
  lo <- apply(x, 2, quantile, 0.05)
  hi <- apply(x, 2, quantile, 0.95)
  list(mean = colMeans(x), z = (colMeans(x) - truth) / apply(x, 2, sd),
       covered = lo < truth & truth < hi)
}

test_that("slopes and per-genotype deviation variances are recovered", {
  b <- c(-0.3, -0.15, 0, 0.1, 0.35)
  sd2 <- c(0.02, 0.3, 0.08, 1, 0.15)
  tab <- simulate_stab_trial(b, sd2, sigma2 = 0.1, n_col = 40, n_rep = 4, seed = 101)
  set.seed(5)
  res <- run_stab(tab, 3, 2500, priors = stab_priors(nu_d = 2, s2_d = 0.05),
                  inits = stab_inits(5, 40, 3, sd2 = rep(1, 5)))
  fits <- list(recovery(res$b, 500, b), recovery(res$sd2, 500, sd2),
               recovery(res$sigma2, 500, 0.1))
  z <- unlist(lapply(fits, `[[`, "z"))
  covered <- unlist(lapply(fits, `[[`, "covered"))
  expect_lt(max(abs(z)), 3)
  expect_gte(mean(covered), 0.7)
  expect_lt(max(abs(fits[[1]]$mean - b)), 0.2)
  expect_identical(order(fits[[2]]$mean)[c(1, 5)], c(1L, 4L))
})

test_that("the shared deviation variance is recovered with model kind 1", {
  b <- c(-0.2, 0, 0.2, 0)
  tab <- simulate_stab_trial(b, sd2 = 0.4, sigma2 = 0.3, n_col = 25, n_rep = 2, seed = 202)
  set.seed(6)
  res <- run_stab(tab, 1, 2000, inits = stab_inits(4, 25, 1, sd2 = 2))
  fits <- list(recovery(res$sd2, 400, 0.4), recovery(res$sigma2, 400, 0.3),
               recovery(res$b, 400, b))
  expect_lt(max(abs(unlist(lapply(fits, `[[`, "z")))), 3)
  expect_true(fits[[1]]$covered)
  expect_gte(mean(unlist(lapply(fits, `[[`, "covered"))), 0.7)
})
