# The observed-data AMMI routine: invariants of every stored draw, the (mu, tau, delta)
# block against the dense joint law, agreement with the augmenting routine on the same
# posterior, and bad input.

test_that("every stored draw has ordered sizes, orthonormal centred scores and centred effects", {
  cases <- list(
    list(I = 8, J = 6, Q = 2, by_col = FALSE, hold = FALSE, empty = 20),
    list(I = 8, J = 6, Q = 2, by_col = TRUE, hold = FALSE, empty = 20),
    list(I = 7, J = 5, Q = 2, by_col = FALSE, hold = TRUE, empty = 14),
    list(I = 7, J = 5, Q = 3, by_col = TRUE, hold = TRUE, empty = 14),
    list(I = 3, J = 6, Q = 2, by_col = FALSE, hold = FALSE, empty = 6),  # I - 1 = Q
    list(I = 6, J = 3, Q = 2, by_col = TRUE, hold = FALSE, empty = 6),   # J - 1 = Q
    list(I = 5, J = 2, Q = 2, by_col = FALSE, hold = TRUE, empty = 3)    # GGE, Q = J
  )
  for (cs in cases) {
    set.seed(3)
    d <- sparse_trial(cs$I, cs$J, 2, cs$empty, Q = 1, lambda = 4)
    # Starting scores that are neither orthonormal nor centred.
    ini <- ammi_inits(cs$I, cs$J, cs$Q, cs$by_col, cs$hold,
                      alpha = matrix(rnorm(cs$I * cs$Q, 1), cs$I),
                      gamma = matrix(rnorm(cs$J * cs$Q, 1), cs$J))
    out <- run_observed(d, cs$Q, routine_priors(cs$I, cs$J, tau_mean = rnorm(cs$I)), ini, 60,
                        cs$by_col, cs$hold)
    expect_valid_draws(out, cs$I, cs$J, cs$Q, cs$hold)
    expect_true(all(out$scalar[, 1 + seq_len(if (cs$by_col) cs$J else 1)] > 0))
    expect_centred_effects(out, cs$I, cs$J, cs$by_col, cs$hold)
  }
})

# The first iteration draws (mu, tau, delta) from their law given the starting terms and
# variances, from the first J + I normals of the generator, affinely: draw = m + A z (the
# term step redraws tau with each alpha_k, so the AMMI cases run without terms; the GGE
# case checks the subtraction of the interaction). Runs
# from I + J + 4 seeds recover m and A exactly (least squares on an exact affine map), and
# they must give the mean and covariance of the dense joint Gaussian of
# (mu, theta_tau, theta_delta) built in R from the plots of every cell.
test_that("the effect block has the mean and covariance of the dense joint law", {
  # The last case has more environments than genotypes: the block is then factored the
  # other way round (genotype effects drawn with mu, environment effects integrated out).
  # One iteration's effects are the block's draw only where no term follows it (the row
  # moves of the terms shift the effects), so the trials are fitted without terms; the
  # held genotype effects of the GGE case are not zero, which checks that the block takes
  # off what it does not draw.
  for (cs in list(list(by_col = FALSE, hold = FALSE, I = 6, J = 5),
                  list(by_col = TRUE, hold = FALSE, I = 6, J = 5),
                  list(by_col = TRUE, hold = TRUE, I = 6, J = 5),
                  list(by_col = TRUE, hold = FALSE, I = 4, J = 7))) {
    set.seed(8)
    I <- cs$I; J <- cs$J; Q <- 0
    d <- sparse_trial(I, J, 2, 12, Q = 1, lambda = 3)
    pri <- routine_priors(I, J, tau_mean = rnorm(I), delta_mean = rnorm(J), mu_mean = 9)
    held <- if (cs$hold) seq(-1, 1, length.out = I) else rep(0, I)
    ini <- ammi_inits(I, J, Q, cs$by_col, cs$hold, mu = 0, tau = held,
                      delta = rep(0, J), sigma2 = if (cs$by_col) seq(0.3, 1, length.out = J) else 0.6)
    n_z <- 1 + J + if (cs$hold) 0 else I
    seeds <- seq_len(n_z + 4)
    z <- t(sapply(seeds, function(s) { set.seed(s); rnorm(n_z) }))
    out <- t(sapply(seeds, function(s) {
      set.seed(s)
      r <- run_observed(d, Q, pri, ini, 1, cs$by_col, cs$hold)
      s_w <- if (cs$by_col) J else 1
      r$scalar[1, c(1, 1 + s_w + seq_len((!cs$hold) * I + J))]
    }))
    fit <- lm.fit(cbind(1, z), out)
    expect_lt(max(abs(fit$residuals)), 1e-8)
    m <- fit$coefficients[1, ]
    A <- t(fit$coefficients[-1, , drop = FALSE])

    # The dense reference: y_ij - interaction_ij = X beta + e over the plots, with
    # beta = (mu, theta_tau, theta_delta) and the priors of the routine.
    inter <- ini$alpha %*% (ini$lambda * t(ini$gamma))
    ct <- contrasts_sum_zero(I); cd <- contrasts_sum_zero(J)
    w <- d$n / matrix(ini$sigma2, I, J, byrow = TRUE)
    ybar <- ifelse(d$n > 0, d$sum / pmax(d$n, 1), 0) - inter - held
    rows <- as.vector(row(w)); cols <- as.vector(col(w))
    X <- cbind(1, if (!cs$hold) t(ct)[rows, , drop = FALSE], t(cd)[cols, , drop = FALSE])
    P <- crossprod(X, as.vector(w) * X)
    b <- crossprod(X, as.vector(w) * as.vector(ybar))
    prior_prec <- c(1 / pri$mu_var, if (!cs$hold) rep(1 / pri$tau_var, I - 1),
                    rep(1 / pri$delta_var, J - 1))
    prior_mean <- c(pri$mu_mean, if (!cs$hold) ct %*% pri$tau_mean, cd %*% pri$delta_mean)
    P <- P + diag(prior_prec)
    b <- b + prior_prec * prior_mean
    S <- solve(P)
    # Back to (mu, tau, delta).
    blocks <- c(list(matrix(1)), if (!cs$hold) list(t(ct)), list(t(cd)))
    Tm <- matrix(0, sum(sapply(blocks, nrow)), sum(sapply(blocks, ncol)))
    at <- c(0, 0)
    for (bl in blocks) {
      Tm[at[1] + seq_len(nrow(bl)), at[2] + seq_len(ncol(bl))] <- bl
      at <- at + dim(bl)
    }
    expect_equal(m, as.vector(Tm %*% S %*% b), tolerance = 1e-8)
    expect_equal(A %*% t(A), Tm %*% S %*% t(Tm), tolerance = 1e-8, ignore_attr = TRUE)
  }
})

# Two exact samplers of one posterior (AMMI in both variance modes, GGE): the chains' means
# of mu, sigma2, lambda and every cell mean agree within their Monte Carlo standard errors (from the posterior package's
# ESS of each chain pooled). A sampler that drops a weight, a prior term or a degree of
# freedom moves some of them by many standard errors.
test_that("the observed-data and augmenting routines sample the same posterior", {
  skip_if_not_long()
  # The last case has three terms and eleven environments: each score column is swept in
  # a complement where its four constraint columns couple the ambient coordinates.
  cases <- list(c(by_col = FALSE, hold = FALSE, I = 7, J = 5, Q = 2, empty = 13),
                c(by_col = TRUE, hold = FALSE, I = 7, J = 5, Q = 2, empty = 13),
                c(by_col = FALSE, hold = TRUE, I = 7, J = 5, Q = 2, empty = 13),
                c(by_col = TRUE, hold = FALSE, I = 6, J = 11, Q = 3, empty = 20))
  for (cs in cases) {
    by_col <- as.logical(cs[["by_col"]])
    hold <- as.logical(cs[["hold"]])
    set.seed(21)
    I <- cs[["I"]]; J <- cs[["J"]]; Q <- cs[["Q"]]
    d <- sparse_trial(I, J, 2, cs[["empty"]], Q = Q, lambda = c(5, 2.5, 1.5)[seq_len(Q)])
    pri <- routine_priors(I, J, mu_mean = 10, lambda_var = 25, nu = 4, s2 = 0.3)
    ini <- ammi_inits(I, J, Q, by_col, hold, mu = 10, tau = rep(0, I), delta = rep(0, J),
                      sigma2 = rep(0.3, if (by_col) J else 1))
    ref <- ini$alpha
    n_iter <- 12000; burn <- 1000
    keep <- c(rep(0L, burn), rep(1L, n_iter - burn))
    set.seed(5)
    obs <- run_observed(d, Q, pri, ini, n_iter, by_col, hold, align = TRUE, alpha_ref = ref,
                        keep = keep)
    set.seed(6)
    aug <- run_augment(d, 2, Q, pri, ini, n_iter, by_col, hold, align = TRUE, alpha_ref = ref,
                    keep = keep)
    summarise <- function(out) {
      s <- if (by_col) J else 1
      sc <- out$scalar
      n_tau <- if (hold) 0 else I
      tau <- if (hold) matrix(0, nrow(sc), I) else sc[, 1 + s + seq_len(I)]
      delta <- sc[, 1 + s + n_tau + seq_len(J)]
      lambda <- sc[, 1 + s + n_tau + J + seq_len(Q)]
      cells <- sc[, 1] + tau[, rep(seq_len(I), J)] + delta[, rep(seq_len(J), each = I)]
      for (k in seq_len(Q)) {
        cells <- cells + lambda[, k] * out$alpha[, rep(seq_len(I), J), k] *
          out$gamma[, rep(seq_len(J), each = I), k]
      }
      x <- cbind(mu = sc[, 1], sc[, 1 + seq_len(min(s, 2)), drop = FALSE], lambda, cells)
      list(mean = colMeans(x),
           mcse = apply(x, 2, function(v) sd(v) / sqrt(posterior::ess_mean(v))))
    }
    a <- summarise(obs)
    b <- summarise(aug)
    z <- (a$mean - b$mean) / sqrt(a$mcse^2 + b$mcse^2)
    expect_lt(max(abs(z)), 4)
    # Over the cells (correlated, so only a loose check of their spread).
    expect_lt(sd(z), 1.6)
  }
})

test_that("bad input ends the call with a message naming it", {
  set.seed(2)
  d <- sparse_trial(5, 4, 2, 5, Q = 1, lambda = 2)
  pri <- routine_priors(5, 4)
  ini <- ammi_inits(5, 4, 1)
  bad_n <- function(v) { d$n[2, 3] <- v; d }
  expect_error(run_observed(bad_n(-1), 1, pri, ini, 5), "count of cell \\(2, 3\\) is -1")
  expect_error(run_observed(bad_n(1.5), 1, pri, ini, 5), "count of cell \\(2, 3\\) is 1.5")
  expect_error(run_observed(bad_n(NaN), 1, pri, ini, 5), "count of cell \\(2, 3\\)")
  expect_error(run_observed(d, 1, pri, ammi_inits(5, 3, 1), 5), "size|subtraction|addition")
  expect_error(run_observed(d, 1, within(pri, rm(s2)), ini, 5), "s2|index")
  expect_error(run_observed(d, 1, pri, ini, 5, by_col = TRUE), "index out of bounds")
  expect_error(korvane:::kor_observed(d$sum, d$ss, d$n, 1L, NA, FALSE, pri, ini,
                                      matrix(0, 0, 0), FALSE, 5L, rep(1L, 5),
                                      numeric(0), integer(0), FALSE),
               "`hold_tau` is NA")
})
