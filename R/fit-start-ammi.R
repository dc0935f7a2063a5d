# Starting values of AMMI and GGE fits: the classical least-squares fit, and a per-chain
# jitter of it so that the chains start apart and their agreement means something.

#' @exportS3Method
classical_start.korvane_ammi <- function(fit) {
  start <- classical_ammi(fit$data, fit$n_terms, fit$model, fit$variance,
                          shrink = fit_engine(fit)$shrink_start)
  c(start, component_start(fit$data, start, fit$random_effects))
}

# Starting variances of the random effects a fit draws: the mean square of the classical
# genotype effects, and for the cell effects half the mean square of the cell means about
# the classical fit (the other half is left to plot error), each kept clear of zero.
component_start <- function(data, start, random) {
  floor <- 1e-3 * response_variance(data)
  out <- list()
  if ("genotype" %in% random) out$sigma2_tau <- max(mean(start$tau^2), floor)
  if ("cell" %in% random) {
    fitted <- start$mu + outer(start$tau, start$delta, `+`) +
      start$alpha %*% (start$lambda * t(start$gamma))
    seen <- data$cell_n > 0
    out$sigma2_r <- max(mean((data$cell_sum[seen] / data$cell_n[seen] - fitted[seen])^2) / 2,
                        floor)
  }
  out
}

#' @exportS3Method
jitter_start.korvane_ammi <- function(fit, start) {
  jitter_ammi_start(start, model_info(fit$model)$genotype_effects)
}

# Orthonormal columns spanning the same directions as `m`, in the same order and with the
# same signs, made orthogonal to the all-ones vector when `centred`. A degenerate column
# (e.g. the score of a zero singular value) is replaced by a new orthonormal direction.
orthonormal_scores <- function(m, centred) {
  n <- nrow(m)
  basis <- if (centred) matrix(1 / sqrt(n), n, 1L) else matrix(0, n, 0L)
  out <- matrix(0, n, ncol(m))
  # the unit vectors, one at a time (an n x n identity is large for thousands of genotypes)
  spare <- function(k) replace(numeric(n), k, 1)
  for (q in seq_len(ncol(m))) {
    v <- m[, q]
    reference <- v
    for (attempt in 0:n) {
      if (attempt > 0L) v <- spare(attempt)
      if (ncol(basis)) v <- v - basis %*% crossprod(basis, v)
      if (ncol(basis)) v <- v - basis %*% crossprod(basis, v)
      size <- sqrt(sum(v^2))
      if (size > 1e-8 * max(1, sqrt(sum(reference^2)))) break
    }
    v <- as.vector(v) / size
    if (attempt == 0L && sum(v * reference) < 0) v <- -v
    out[, q] <- v
    basis <- cbind(basis, v)
  }
  dimnames(out) <- dimnames(m)
  out
}

# Term sizes that are positive and strictly decreasing, as the sampler requires.
ordered_sizes <- function(lambda, floor) {
  lambda <- sort(pmax(lambda, floor), decreasing = TRUE)
  for (k in seq_along(lambda)[-1L]) {
    lambda[k] <- min(lambda[k], lambda[k - 1L] * (1 - 1e-3))
  }
  lambda
}

# Least-squares AMMI fit of a complete table of cell means; without genotype `effects`
# (GGE) the terms take the genotype main effects.
ammi_least_squares <- function(y, n_terms, effects, shrink = 0) {
  mu <- mean(y)
  tau <- if (effects) rowMeans(y) - mu else rep(0, nrow(y))
  delta <- colMeans(y) - mu
  interaction <- y - mu - outer(tau, delta, `+`)
  fitted <- mu + outer(tau, delta, `+`)
  lambda <- numeric(0)
  alpha <- matrix(0, nrow(y), 0L)
  gamma <- matrix(0, ncol(y), 0L)
  if (n_terms > 0L) {
    s <- start_svd(interaction, nu = n_terms, nv = n_terms)
    lambda <- sqrt(pmax(s$d[seq_len(n_terms)]^2 - shrink^2, 0))
    alpha <- s$u
    gamma <- s$v
    fitted <- fitted + alpha %*% (lambda * t(gamma))
  }
  list(mu = mu, tau = tau, delta = delta, lambda = lambda, alpha = alpha, gamma = gamma,
       fitted = fitted)
}

#' Classical AMMI starting values
#'
#' Fits the table of observed cell means by least squares, filling cells without data
#' iteratively with the current fit (EM imputation), and returns a state the sampler can
#' start from: strictly decreasing positive term sizes and orthonormal scores, centred
#' for genotypes and (for AMMI) for environments.
#'
#' With `shrink` and empty cells, the least-squares fit over-fits the interaction (the
#' imputed cells agree with whatever the terms say), so in every imputation step the term
#' sizes s are shrunk to sqrt(max(s^2 - t^2, 0)), as in soft-impute (Mazumder, Hastie and
#' Tibshirani 2010, JMLR 11, 2287-2322) but removing the noise in quadrature (a singular
#' value of signal plus noise is about sqrt(s^2 + t^2) above the noise's edge). t is the
#' size a term of pure noise has on the observed cells: the largest singular value of an
#' I x J table of cell-mean errors observed in a share p of its cells, about
#' sd sqrt(p) (sqrt(I) + sqrt(J)), with the error sd of a cell mean from the unshrunken
#' fit's residual variance. On simulated 40 x 20 trials with 30-55 % of cells empty this
#' lands within a few per cent of the true sizes where least squares is up to 8 times
#' too large.
#' @noRd
classical_ammi <- function(data, n_terms, model, variance, shrink = FALSE) {
  effects <- model_info(model)$genotype_effects
  n <- data$cell_n
  y <- ifelse(n > 0, data$cell_sum / pmax(n, 1), NA_real_)
  missing <- is.na(y)
  scale <- sqrt(response_variance(data))
  observed <- y
  y <- impute_least_squares(y, missing, n_terms, effects, 0, scale)
  threshold <- 0
  if (shrink && any(missing) && n_terms > 0L) {
    noise <- residual_variance(data, ammi_least_squares(y, n_terms, effects)$fitted,
                               n_params = n_ammi_params(data, n_terms, effects))
    cell_sd <- sqrt(noise / mean(n[n > 0]))
    threshold <- cell_sd * sqrt(mean(!missing)) * (sqrt(nrow(y)) + sqrt(ncol(y)))
    y <- impute_least_squares(observed, missing, n_terms, effects, threshold, scale)
  }
  fit <- orient_first_term(ammi_least_squares(y, n_terms, effects, threshold), rowMeans(y))
  pcs <- term_labels(n_terms)
  alpha <- orthonormal_scores(fit$alpha, centred = TRUE)
  gamma <- orthonormal_scores(fit$gamma, centred = effects)
  dimnames(alpha) <- list(data$genotypes, pcs)
  dimnames(gamma) <- list(data$environments, pcs)
  lambda <- ordered_sizes(fit$lambda, floor = 1e-3 * scale)
  sigma2 <- residual_variance(data, fit$fitted, n_params = n_ammi_params(data, n_terms, effects))
  n_j <- length(data$environments)
  list(sigma2 = if (variance == "environment") rep(sigma2, n_j) else sigma2,
       lambda = lambda, alpha = alpha, gamma = gamma, mu = fit$mu,
       tau = if (effects) fit$tau else rep(0, nrow(y)), delta = fit$delta)
}

# The sign of a singular vector pair is arbitrary, and the chains align every term with
# this start: so it fixes the orientation of all draws. Genotype PC1 scores are made to
# increase with the genotype means, the usual reading of an AMMI1 or GGE biplot (better
# genotypes to the right); reversing alpha and gamma together leaves every fitted value
# unchanged.
orient_first_term <- function(fit, genotype_means) {
  if (length(fit$lambda) == 0L) return(fit)
  if (sum(fit$alpha[, 1L] * (genotype_means - mean(genotype_means))) < 0) {
    fit$alpha[, 1L] <- -fit$alpha[, 1L]
    fit$gamma[, 1L] <- -fit$gamma[, 1L]
  }
  fit
}

n_ammi_params <- function(data, n_terms, effects) {
  n_i <- length(data$genotypes)
  n_j <- length(data$environments)
  # Gollob's count for term k is I + J - 1 - 2k; the GGE terms also carry the genotype
  # main effects.
  term_df <- n_terms * (n_i + n_j - 1) - n_terms * (n_terms + 1)
  if (effects) 1 + (n_i - 1) + (n_j - 1) + term_df else 1 + (n_j - 1) + term_df + n_terms
}

# Residual mean square of the plots about a table of fitted cell means, kept clear of zero.
residual_variance <- function(data, fitted, n_params) {
  n <- data$cell_n
  seen <- n > 0
  within <- sum(data$cell_ss[seen] - data$cell_sum[seen]^2 / n[seen])
  between <- sum(n[seen] * (data$cell_sum[seen] / n[seen] - fitted[seen])^2)
  df <- max(length(data$y_obs) - n_params, 1)
  max((within + between) / df, 1e-3 * response_variance(data))
}

# Move a starting state a little, differently for every chain; uses the session's RNG.
jitter_ammi_start <- function(start, effects) {
  spread <- 0.1 * sqrt(mean(start$sigma2))
  n_q <- length(start$lambda)
  start$mu <- start$mu + stats::rnorm(1L, 0, spread)
  if (effects) start$tau <- centre(start$tau + stats::rnorm(length(start$tau), 0, spread))
  start$delta <- centre(start$delta + stats::rnorm(length(start$delta), 0, spread))
  if (n_q > 0L) {
    floor <- min(start$lambda) * 1e-3
    start$lambda <- ordered_sizes(start$lambda * exp(stats::rnorm(n_q, 0, 0.1)), floor)
    wobble <- function(m, centred) {
      orthonormal_scores(m + stats::rnorm(length(m), 0, 0.1 / sqrt(nrow(m))), centred)
    }
    start$alpha <- wobble(start$alpha, TRUE)
    start$gamma <- wobble(start$gamma, effects)
  }
  start$sigma2 <- start$sigma2 * exp(stats::rnorm(length(start$sigma2), 0, 0.2))
  start
}

