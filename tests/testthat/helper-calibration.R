# Simulation-based calibration (Talts, Betancourt, Simpson, Vehtari and Gelman 2018) of the
# compiled samplers. The functions here are shared by the reduced check in
# test-calibration.R and by the full study in validation/sbc.R, which sources this file.
#
# One replication: draw the parameters from exactly the prior the sampler assumes, simulate
# a trial from them, run the sampler from an independent prior draw (never from the truth:
# a chain that does not move would then look perfectly calibrated), thin, and record the
# rank of every true quantity among the kept draws. Over replications each rank is uniform
# on 0 ... L when the sampler targets the right posterior.

# ---- prior draws -------------------------------------------------------------------------

# Effects that sum to zero: H' t with independent N(m_k, v) free coordinates.
cal_rsum_zero <- function(n, v, mean = rep(0, n)) {
  H <- contrasts_sum_zero(n)
  drop(crossprod(H, drop(H %*% mean) + sqrt(v) * stats::rnorm(n - 1)))
}

# Uniform (Haar) draw of an n x q matrix with orthonormal columns; with centred = TRUE the
# columns are also orthogonal to the all-ones vector (uniform on that constrained set).
cal_rstiefel <- function(n, q, centred) {
  m <- if (centred) n - 1 else n
  z <- matrix(stats::rnorm(m * q), m, q)
  qz <- qr(z)
  o <- qr.Q(qz) %*% diag(sign(diag(qr.R(qz))), q)
  if (centred) crossprod(contrasts_sum_zero(n), o) else o
}

# Independent N(mean, var) terms restricted to lambda_1 > ... > lambda_Q > 0: the sorted
# sample of Q independent positive-truncated normals has exactly this density.
cal_rlambda <- function(q, mean, var) {
  p0 <- stats::pnorm(0, mean, sqrt(var))
  x <- stats::qnorm(p0 + (1 - p0) * stats::runif(q), mean, sqrt(var))
  sort(x, decreasing = TRUE)
}

# Scaled inverse chi-square: nu s2 / sigma2 ~ chi-square(nu).
cal_rsinvchisq <- function(n, nu, s2) nu * s2 / stats::rchisq(n, nu)

cal_or <- function(x, y) if (is.null(x)) y else x

# The square of a half-t standard deviation: sqrt(s2) |t_nu|.
cal_rhalft2 <- function(nu, s2) s2 * stats::rt(1, nu)^2

# ---- trial layouts -----------------------------------------------------------------------

# A fixed unbalanced layout: counts per cell between 0 and r, with the given empty cells.
cal_layout <- function(I, J, r, empty, partial) {
  n <- matrix(r, I, J)
  n[partial] <- pmax(1, r - 1)
  n[empty] <- 0
  n
}

# Observations of a cell-mean matrix under normal error; sd is a scalar or one per column.
cal_simulate_obs <- function(mean, counts, sd) {
  I <- nrow(mean)
  J <- ncol(mean)
  sdm <- matrix(sd, I, J, byrow = length(sd) == J && length(sd) > 1)
  cell <- rep(seq_len(I * J), as.integer(counts))
  y <- mean[cell] + sdm[cell] * stats::rnorm(length(cell))
  c(cell_summaries(y, cell, I, J), list(y = y, cell = cell))
}

# A sparse layout: n_empty of the I x J cells empty, chosen by a fixed permutation among the
# cells off two diagonal bands, so that every row and every column keeps observed cells.
cal_sparse_empty <- function(I, J, n_empty) {
  kept <- outer(seq_len(I), seq_len(J), function(i, j) {
    j == (i - 1) %% J + 1 | i == (j - 1) %% I + 1
  })
  free <- which(!kept)
  free[order((seq_along(free) * 37) %% length(free))][seq_len(n_empty)]
}

# A breeding-trial layout: the first `once` rows observed in one column each and the next
# `twice` in two, the other rows in every column (the checks). Returns the empty cells.
cal_thin_empty <- function(I, J, once, twice) {
  seen <- matrix(TRUE, I, J)
  for (i in seq_len(once)) seen[i, ] <- seq_len(J) == (i - 1) %% J + 1
  for (i in once + seq_len(twice)) seen[i, ] <- seq_len(J) %in% ((i + c(0, 2)) %% J + 1)
  which(!seen)
}

# ---- AMMI and GGE variants ---------------------------------------------------------------

# Settings of one AMMI variant. Moderately informative priors, so that both the prior and the
# likelihood leave their mark on every conditional. `random` names the random effects the
# observed-data sampler draws the variances of: "genotype" (sigma2_tau instead of the fixed
# tau_var) and "cell" (cell effects with variance sigma2_r).
cal_ammi_variant <- function(name, Q, by_col, gge = FALSE, I = 6, J = 4, r = 2,
                             empty = c(3, 20), partial = c(8, 9, 14, 23),
                             cells = c(1, 3, 8, 12, 20, 24), sampler = "augment",
                             random = character(0)) {
  priors <- list(mu_mean = 10, mu_var = 1, tau_var = 1, delta_var = 1,
                 lambda_mean = 2.5, lambda_var = 1, nu = 8,
                 tau_mean = rep(0, I), delta_mean = rep(0, J), s2 = 0.4)
  if ("genotype" %in% random) priors <- c(priors[names(priors) != "tau_var"],
                                          list(nu_tau = 4, s2_tau = 1))
  if ("cell" %in% random) priors <- c(priors, list(nu_r = 4, s2_r = 0.15))
  list(name = name, kind = "ammi", Q = Q, by_col = by_col, gge = gge, I = I, J = J, r = r,
       counts = cal_layout(I, J, r, empty, partial), priors = priors, sampler = sampler,
       alpha_ref = t(contrasts_sum_zero(I))[, seq_len(Q), drop = FALSE],
       cells = cells, random = random)
}

# One draw of the AMMI (or GGE) parameters from the sampler's prior. For GGE the row effects
# are held at zero, so tau = 0 exactly, and the column scores are orthonormal but not centred.
cal_ammi_prior <- function(v) {
  p <- v$priors
  random <- cal_or(v$random, character(0))
  sigma2_tau <- if ("genotype" %in% random) cal_rhalft2(p$nu_tau, p$s2_tau) else p$tau_var
  th <- list(
    mu = stats::rnorm(1, p$mu_mean, sqrt(p$mu_var)),
    tau = if (v$gge) rep(0, v$I) else cal_rsum_zero(v$I, sigma2_tau, p$tau_mean),
    delta = cal_rsum_zero(v$J, p$delta_var, p$delta_mean),
    lambda = cal_rlambda(v$Q, p$lambda_mean, p$lambda_var),
    alpha = cal_rstiefel(v$I, v$Q, TRUE),
    gamma = cal_rstiefel(v$J, v$Q, !v$gge),
    sigma2 = cal_rsinvchisq(if (v$by_col) v$J else 1, p$nu, p$s2)
  )
  if ("genotype" %in% random) th$sigma2_tau <- sigma2_tau
  if ("cell" %in% random) {
    th$sigma2_r <- cal_rhalft2(p$nu_r, p$s2_r)
    th$r <- matrix(stats::rnorm(v$I * v$J, 0, sqrt(th$sigma2_r)), v$I, v$J)
  }
  cal_align(th, v$alpha_ref)
}

# The sign of a term (alpha_k, gamma_k) is not identified; the sampler flips pairs so that
# alpha_k points the way of alpha_ref_k, and the truth gets the same treatment.
cal_align <- function(th, ref) {
  for (k in seq_along(th$lambda)) {
    if (sum(ref[, k] * th$alpha[, k]) < 0) {
      th$alpha[, k] <- -th$alpha[, k]
      th$gamma[, k] <- -th$gamma[, k]
    }
  }
  th
}

cal_ammi_mean <- function(th) {
  outer(th$tau, th$delta, "+") + th$mu +
    th$alpha %*% (th$lambda * t(th$gamma))
}

# The plots scatter about the model mean plus the cell effect, where there is one.
cal_ammi_simulate <- function(v, th) {
  cal_simulate_obs(cal_ammi_mean(th) + cal_or(th$r, 0), v$counts, sqrt(th$sigma2))
}

cal_ammi_run <- function(v, dat, init, n_iter, keep) {
  state <- list(sigma2 = init$sigma2, lambda = init$lambda, alpha = init$alpha,
                gamma = init$gamma, mu = init$mu, tau = init$tau, delta = init$delta,
                sigma2_tau = init$sigma2_tau, sigma2_r = init$sigma2_r)
  state <- state[!vapply(state, is.null, logical(1))]
  if (identical(v$sampler, "observed")) {
    return(korvane:::kor_observed(dat$sum, dat$ss, dat$n, v$Q, v$gge, v$by_col, v$priors,
                                  state, v$alpha_ref, TRUE, n_iter, as.integer(keep),
                                  numeric(0), integer(0), FALSE))
  }
  korvane:::kor_gibbs(
    dat$sum, dat$ss, dat$n, v$r, v$Q, v$gge, v$by_col, v$priors, state,
    v$alpha_ref, TRUE, n_iter, as.integer(keep), numeric(0), integer(0), FALSE)
}

# The truth in the layout of the routine's result, so that one extractor serves both.
cal_ammi_as_result <- function(v, th) {
  row <- c(th$mu, th$sigma2, if (!v$gge) th$tau, th$delta, th$lambda)
  list(scalar = matrix(row, 1),
       alpha = array(th$alpha, c(1, v$I, v$Q)),
       gamma = array(th$gamma, c(1, v$J, v$Q)),
       components = matrix(c(cal_or(th$sigma2_tau, 0), cal_or(th$sigma2_r, 0)), 1))
}

# Quantities checked: mu, the variance(s), two row and two column effects, every lambda,
# the first row score of term 1 (signed, after alignment), interaction and cell means of a
# few cells: an empty one, partly observed ones and complete ones.
cal_ammi_extract <- function(v, res) {
  I <- v$I
  J <- v$J
  Q <- v$Q
  s <- if (v$by_col) J else 1
  tcols <- if (v$gge) 0 else I
  sc <- res$scalar
  K <- nrow(sc)
  mu <- sc[, 1]
  sig <- sc[, 1 + seq_len(s), drop = FALSE]
  tau <- if (v$gge) matrix(0, K, I) else sc[, 1 + s + seq_len(I), drop = FALSE]
  delta <- sc[, 1 + s + tcols + seq_len(J), drop = FALSE]
  lambda <- sc[, 1 + s + tcols + J + seq_len(Q), drop = FALSE]
  ij <- arrayInd(v$cells, c(I, J))
  inter <- matrix(0, K, length(v$cells))
  for (k in seq_len(Q)) {
    inter <- inter + lambda[, k] * res$alpha[, ij[, 1], k, drop = FALSE][, , 1] *
      res$gamma[, ij[, 2], k, drop = FALSE][, , 1]
  }
  cm <- mu + tau[, ij[, 1], drop = FALSE] + delta[, ij[, 2], drop = FALSE] + inter
  random <- cal_or(v$random, character(0))
  components <- if (length(random)) {
    res$components[, c("genotype", "cell") %in% random, drop = FALSE]
  }
  out <- cbind(mu, sig[, seq_len(min(s, 2)), drop = FALSE], components,
               if (!v$gge) tau[, 1:2, drop = FALSE], delta[, 1:2, drop = FALSE], lambda,
               res$alpha[, 1, 1], inter[, 1:3, drop = FALSE], cm)
  colnames(out) <- c("mu", if (s == 1) "sigma2" else c("sigma2[1]", "sigma2[2]"),
                     c("sigma2_tau", "sigma2_r")[c("genotype", "cell") %in% random],
                     if (!v$gge) c("tau[1]", "tau[2]"), "delta[1]", "delta[2]",
                     sprintf("lambda[%d]", seq_len(Q)), "alpha[1,1]",
                     sprintf("int[%d,%d]", ij[1:3, 1], ij[1:3, 2]),
                     sprintf("cell[%d,%d]%s", ij[, 1], ij[, 2],
                             c("", "*", "+")[1 + (v$counts[v$cells] == 0) +
                                               (v$counts[v$cells] > 0 &
                                                  v$counts[v$cells] < v$r) * 2]))
  out
}

# ---- stability variants ------------------------------------------------------------------

cal_stab_variant <- function(name, model_kind, I = 6, J = 5,
                             counts = NULL) {
  if (is.null(counts)) {
    counts <- matrix(c(2, 3, 1, 2, 0, 2,
                       1, 2, 2, 3, 2, 2,
                       3, 0, 2, 1, 2, 2,
                       2, 2, 3, 2, 1, 2,
                       2, 1, 2, 2, 2, 0), I, J)
  }
  priors <- list(mu_var = 4, g_var = 1, h_var = 2, b_var = 0.09, nu = 6, s2 = 0.3,
                 nu_d = 6, s2_d = 0.1)
  list(name = name, kind = "stab", model_kind = model_kind, I = I, J = J,
       counts = counts, priors = priors, cells = c(1, 5, 8, 14, 17, 30))
}

cal_stab_prior <- function(v) {
  p <- v$priors
  nsd <- if (v$model_kind == 1) 1 else v$I
  th <- list(
    mu = stats::rnorm(1, 0, sqrt(p$mu_var)),
    sigma2 = cal_rsinvchisq(1, p$nu, p$s2),
    g = cal_rsum_zero(v$I, p$g_var),
    h = cal_rsum_zero(v$J, p$h_var),
    b = if (v$model_kind == 2) rep(0, v$I) else cal_rsum_zero(v$I, p$b_var),
    sd2 = cal_rsinvchisq(nsd, p$nu_d, p$s2_d)
  )
  sdr <- if (nsd == 1) rep(sqrt(th$sd2), v$I) else sqrt(th$sd2)
  th$d <- matrix(stats::rnorm(v$I * v$J), v$I, v$J) * sdr
  th
}

cal_stab_line <- function(th) th$mu + outer(th$g, rep(1, length(th$h))) + outer(1 + th$b, th$h)

cal_stab_simulate <- function(v, th) {
  cal_simulate_obs(cal_stab_line(th) + th$d, v$counts, sqrt(th$sigma2))
}

cal_stab_run <- function(v, dat, init, n_iter, keep) {
  korvane:::kor_stab(
    dat$sum, dat$ss, dat$n, v$model_kind, v$priors,
    list(mu = init$mu, sigma2 = init$sigma2, g = init$g, h = init$h, b = init$b,
         sd2 = init$sd2),
    n_iter, as.integer(keep), numeric(0), integer(0), FALSE)
}

cal_stab_as_result <- function(v, th) {
  list(mu = matrix(th$mu, 1), sigma2 = matrix(th$sigma2, 1), g = matrix(th$g, 1),
       h = matrix(th$h, 1), b = matrix(th$b, 1), sd2 = matrix(th$sd2, 1),
       d = matrix(th$d, 1))
}

# Quantities checked: mu, sigma2, two row effects, two column effects, two slopes (not for
# the model without slopes), the deviation variance(s), one deviation, and the line value
# and the cell mean (line plus deviation) of a few cells, empty ones included.
cal_stab_extract <- function(v, res) {
  I <- v$I
  J <- v$J
  ij <- arrayInd(v$cells, c(I, J))
  line <- res$mu[, 1] + res$g[, ij[, 1], drop = FALSE] +
    (1 + res$b[, ij[, 1], drop = FALSE]) * res$h[, ij[, 2], drop = FALSE]
  cm <- line + res$d[, v$cells, drop = FALSE]
  nsd <- min(ncol(res$sd2), 2)
  lab <- sprintf("[%d,%d]%s", ij[, 1], ij[, 2], ifelse(v$counts[v$cells] == 0, "*", ""))
  out <- cbind(res$mu, res$sigma2, res$g[, 1:2, drop = FALSE], res$h[, 1:2, drop = FALSE],
               if (v$model_kind != 2) res$b[, 1:2, drop = FALSE],
               res$sd2[, seq_len(nsd), drop = FALSE], res$d[, v$cells[2], drop = FALSE],
               line[, c(1, 2, 4), drop = FALSE], cm)
  colnames(out) <- c("mu", "sigma2", "g[1]", "g[2]", "h[1]", "h[2]",
                     if (v$model_kind != 2) c("b[1]", "b[2]"),
                     if (nsd == 1) "sd2" else c("sd2[1]", "sd2[2]"),
                     sprintf("d%s", lab[2]), sprintf("line%s", lab[c(1, 2, 4)]),
                     sprintf("cell%s", lab))
  out
}

# ---- one replication and a study ---------------------------------------------------------

cal_prior <- function(v) if (v$kind == "ammi") cal_ammi_prior(v) else cal_stab_prior(v)
cal_simulate <- function(v, th) {
  if (v$kind == "ammi") cal_ammi_simulate(v, th) else cal_stab_simulate(v, th)
}
cal_run <- function(v, ...) if (v$kind == "ammi") cal_ammi_run(v, ...) else cal_stab_run(v, ...)
cal_extract <- function(v, res) {
  if (v$kind == "ammi") cal_ammi_extract(v, res) else cal_stab_extract(v, res)
}
cal_as_result <- function(v, th) {
  if (v$kind == "ammi") cal_ammi_as_result(v, th) else cal_stab_as_result(v, th)
}

# Rank of each truth among the draws (columns), ties broken at random so that a chain stuck
# on the truth cannot hide behind them.
cal_rank <- function(truth, draws) {
  below <- colSums(draws < rep(truth, each = nrow(draws)))
  ties <- colSums(draws == rep(truth, each = nrow(draws)))
  below + floor(stats::runif(length(truth)) * (ties + 1))
}

# One replication: returns the ranks and the lag-1 autocorrelation of the kept draws (a
# thinning diagnostic).
cal_replicate <- function(v, L, thin, burn) {
  th <- cal_prior(v)
  dat <- cal_simulate(v, th)
  init <- cal_prior(v)
  n_iter <- burn + L * thin
  keep <- integer(n_iter)
  keep[burn + thin * seq_len(L)] <- 1L
  res <- cal_run(v, dat, init, n_iter, keep)
  draws <- cal_extract(v, res)
  truth <- drop(cal_extract(v, cal_as_result(v, th)))
  ac <- apply(draws, 2, function(x) {
    x <- x - mean(x)
    s <- sum(x^2)
    if (s > 0) sum(x[-1] * x[-length(x)]) / s else 1
  })
  list(rank = cal_rank(truth, draws), ac1 = ac)
}

# What a replication needs on a worker: its settings and the functions of the study (and
# the oracle helpers they call), wherever they were sourced.
cal_globals <- function(v, L, thin, burn) {
  home <- environment(cal_replicate)
  functions <- ls(home, pattern = "^cal_|^cell_summaries$|^contrasts_sum_zero$")
  c(list(v = v, L = L, thin = thin, burn = burn), mget(functions, envir = home))
}

# With `streams`, every replication draws from its own L'Ecuyer-CMRG stream of `seed` and
# runs as a future (future.apply): the ranks are then the same under any future plan
# (sequential, multisession, a cluster's scheduler through future.batchtools), but not
# those of the default, one Mersenne-Twister stream through all replications in turn.
cal_study <- function(v, reps, L, thin, burn, seed, streams = FALSE) {
  if (streams) {
    out <- future.apply::future_lapply(seq_len(reps), function(i) {
      cal_replicate(v, L, thin, burn)
    }, future.seed = seed, future.packages = "korvane", future.globals = cal_globals(v, L, thin, burn))
  } else {
    set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion")
    out <- lapply(seq_len(reps), function(i) cal_replicate(v, L, thin, burn))
  }
  pick <- function(f) do.call(rbind, lapply(out, `[[`, f))
  list(variant = v$name, L = L, thin = thin, burn = burn, reps = reps, seed = seed,
       rank = pick("rank"), ac1 = pick("ac1"))
}

# ---- uniformity statistics ---------------------------------------------------------------

# Chi-square test of the ranks (0 ... L) binned into `bins` equal groups of rank values.
cal_chisq_p <- function(rank, L, bins) {
  b <- floor(rank * bins / (L + 1))
  obs <- tabulate(b + 1, bins)
  e <- length(rank) / bins
  stats::pchisq(sum((obs - e)^2 / e), bins - 1, lower.tail = FALSE)
}

# Two z-scores with more power than binning at small numbers of replications: the mean of
# the normalised ranks (a biased posterior shifts it) and their mean squared distance from
# 1/2 (too narrow a posterior raises it, too wide lowers it).
cal_rank_z <- function(rank, L) {
  u <- (rank + 0.5) / (L + 1)
  n <- length(u)
  c(location = (mean(u) - 0.5) / sqrt(1 / (12 * n)),
    spread = (mean((u - 0.5)^2) - 1 / 12) / sqrt(1 / (180 * n)))
}

# Coverage of the central interval between two order statistics of the L draws, chosen so
# that it holds the share `level` of the L + 1 rank positions: [x_(25), x_(75)] and
# [x_(5), x_(95)] for 99 draws. The truth lies inside exactly when its rank is in lo ... L - lo,
# so under calibration the coverage is exactly `level` (quantiles interpolated between
# draws would cover slightly less).
cal_coverage <- function(rank, L, level) {
  lo <- round((L + 1) * (1 - level) / 2)
  mean(rank >= lo & rank <= L - lo)
}

cal_summary <- function(st, bins = 10) {
  p <- apply(st$rank, 2, cal_chisq_p, L = st$L, bins = bins)
  z <- apply(st$rank, 2, cal_rank_z, L = st$L)
  data.frame(quantity = colnames(st$rank), p_chisq = p,
             p_holm = stats::p.adjust(p, "holm"),
             z_location = z["location", ], z_spread = z["spread", ],
             cover50 = apply(st$rank, 2, cal_coverage, L = st$L, level = 0.5),
             cover90 = apply(st$rank, 2, cal_coverage, L = st$L, level = 0.9),
             ac1 = colMeans(st$ac1), row.names = NULL, check.names = FALSE)
}
