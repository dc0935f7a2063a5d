# Draw-for-draw agreement with the R re-derivation in helper-augment.R: the same seed must give
# the same stored rows and scores, and leave the generator in the same state (which proves
# the number and order of the draws).

oracle_cases <- list(
  list(name = "additive, common, complete", I = 4, J = 3, r = 2, Q = 0, by_col = FALSE),
  list(name = "additive, common, missing", I = 4, J = 3, r = 3, Q = 0, by_col = FALSE, miss = 5),
  list(name = "additive, by column, complete", I = 4, J = 3, r = 2, Q = 0, by_col = TRUE),
  list(name = "additive, by column, missing", I = 4, J = 5, r = 3, Q = 0, by_col = TRUE, miss = 6,
       s2 = c(0.2, 0.4, 0.6, 0.8, 1)),
  list(name = "one row, common", I = 1, J = 4, r = 2, Q = 0, by_col = FALSE, miss = 1),
  list(name = "one row, by column", I = 1, J = 4, r = 2, Q = 0, by_col = TRUE, miss = 1),
  list(name = "one column, common", I = 4, J = 1, r = 2, Q = 0, by_col = FALSE, miss = 1),
  list(name = "one term, common, missing", I = 5, J = 4, r = 2, Q = 1, by_col = FALSE, miss = 4),
  list(name = "two terms, common, aligned", I = 5, J = 6, r = 2, Q = 2, by_col = FALSE,
       align = TRUE),
  list(name = "two terms, common, both pair sweeps", I = 3, J = 3, r = 2, Q = 2, by_col = FALSE),
  list(name = "two terms, common, hold_tau with Q = J", I = 4, J = 2, r = 2, Q = 2,
       by_col = FALSE, hold_tau = TRUE),
  # GGE with one term: gamma has nothing to be orthogonal to (an n x 0 constraint matrix).
  list(name = "one term, common, hold_tau", I = 5, J = 4, r = 2, Q = 1, by_col = FALSE,
       hold_tau = TRUE, miss = 2),
  list(name = "one term, lambda in the far tail", I = 4, J = 4, r = 2, Q = 1, by_col = FALSE,
       lambda_mean = -60, lambda_var = 0.01),
  list(name = "two terms, by column, sign-only gamma", I = 5, J = 3, r = 2, Q = 2,
       by_col = TRUE, miss = 3),
  # With hold_tau and one term the column basis is the identity and A is diagonal.
  list(name = "one term, by column, hold_tau, slice sampling", I = 4, J = 4, r = 2, Q = 1,
       by_col = TRUE, hold_tau = TRUE, miss = 2),
  list(name = "two terms, by column, hold_tau", I = 4, J = 2, r = 2, Q = 2, by_col = TRUE,
       hold_tau = TRUE, align = TRUE)
)

expect_oracle_case <- function(cs) {
  hold <- isTRUE(cs$hold_tau); align <- isTRUE(cs$align)
  set.seed(11)
  d <- noise_trial(cs$I, cs$J, cs$r, missing = if (is.null(cs$miss)) 0 else cs$miss)
  if (!is.null(cs$miss)) d$n[which(d$n < cs$r)[1]] <- d$n[which(d$n < cs$r)[1]] + 0.7
  pri <- routine_priors(cs$I, cs$J, tau_mean = seq_len(cs$I) / 4, delta_mean = -seq_len(cs$J) / 3,
                     s2 = if (is.null(cs$s2)) 0.5 else cs$s2,
                     lambda_mean = if (is.null(cs$lambda_mean)) 0 else cs$lambda_mean,
                     lambda_var = if (is.null(cs$lambda_var)) 100 else cs$lambda_var)
  ini <- ammi_inits(cs$I, cs$J, cs$Q, cs$by_col, hold)
  if (!is.null(cs$sigma2)) ini$sigma2 <- cs$sigma2
  if (!is.null(cs$gamma)) ini$gamma <- cs$gamma
  if (hold) ini <- c(ini, list(mu = 1, tau = seq_len(cs$I) - 2, delta = rep(0.5, cs$J)))
  ref <- random_scores(cs$I, cs$Q)

  set.seed(42)
  out <- run_augment(d, cs$r, cs$Q, pri, ini, 3, cs$by_col, hold, align, alpha_ref = ref)
  seed_after <- .Random.seed
  set.seed(42)
  chain <- ref_chain(c(d, list(r = cs$r, Q = cs$Q, priors = pri, by_col = cs$by_col,
                               hold_tau = hold, align = align, alpha_ref = ref)), ini, 3)
  expect_identical(seed_after, .Random.seed, label = cs$name)
  for (k in 1:3) {
    st <- chain[[k]]
    row <- c(st$mu, st$sigma2, if (!hold) st$tau, st$delta, st$lambda)
    expect_equal(out$scalar[k, ], row, tolerance = 1e-10, label = paste(cs$name, k))
    expect_equal(matrix(out$alpha[k, , ], cs$I, cs$Q), st$alpha, tolerance = 1e-10,
                 label = paste(cs$name, "alpha", k))
    expect_equal(matrix(out$gamma[k, , ], cs$J, cs$Q), st$gamma, tolerance = 1e-10,
                 label = paste(cs$name, "gamma", k))
  }
}

test_that("the sampler reproduces the R re-derivation draw for draw", {
  for (cs in oracle_cases) expect_oracle_case(cs)
})

# Per-environment variances with complements of two or more dimensions: the compiled
# sampler takes the eigenvectors of the Bingham step from its structured solver (or, for a
# weight that is not positive, from the library's dense one), the R re-derivation from
# eigen(); with the same sign convention and weights without ties they give the same chain.
tiny_gamma <- local({
  g2 <- c(0.6, 1e-18, -0.8, 1e-15, 0, 0, 3e-17, 0)
  g1 <- c(0, 0.5, 0, 0.5, -0.5, 0.5, 0, 0)
  cbind(g1, g2)
})
eigen_cases <- list(
  list(name = "one term, per environment", I = 5, J = 7, r = 2, Q = 1, by_col = TRUE,
       miss = 3, sigma2 = exp(seq(-1, 1, length.out = 7))),
  list(name = "two terms, per environment, hold_tau, aligned", I = 6, J = 6, r = 2, Q = 2,
       by_col = TRUE, hold_tau = TRUE, align = TRUE, sigma2 = c(0.4, 1.9, 0.8, 1.2, 3, 0.6)),
  list(name = "three terms, weights over four decades", I = 6, J = 9, r = 2, Q = 3,
       by_col = TRUE, sigma2 = 10^seq(-2, 2, length.out = 9)),
  list(name = "constraint components down to 1e-18 and exact zeros", I = 5, J = 8, r = 2,
       Q = 2, by_col = TRUE, hold_tau = TRUE, gamma = unname(tiny_gamma),
       sigma2 = seq(0.5, 2.25, by = 0.25)),
  list(name = "a negative weight: the dense solvers", I = 5, J = 7, r = 2, Q = 2,
       by_col = TRUE, sigma2 = c(1.3, -1e4, 0.7, 2.1, 0.9, 1.6, 0.5)),
  list(name = "a zero weight (infinite variance): the dense eigensolver", I = 5, J = 6,
       r = 2, Q = 1, by_col = TRUE, sigma2 = c(0.8, 1.7, Inf, 0.6, 1.2, 2.4))
)

test_that("per-environment draws match the R re-derivation with eigen()", {
  for (cs in eigen_cases) expect_oracle_case(cs)
})
