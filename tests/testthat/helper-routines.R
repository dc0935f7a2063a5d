# Fixtures and independent R re-derivations for the two compiled routines.

# Cell summaries of raw observations y in cells (row, col) of an n_row x n_col table.
cell_table <- function(y, row, col, n_row, n_col) {
  sum_by <- function(v) {
    m <- matrix(0, n_row, n_col)
    for (a in seq_along(v)) m[row[a], col[a]] <- m[row[a], col[a]] + v[a]
    m
  }
  list(sum = sum_by(y), ss = sum_by(y^2), n = sum_by(rep(1, length(y))),
       y = y, row = row, col = col, cell = (row - 1L) + n_row * (col - 1L))
}

# A small unbalanced trial: n_rep replicates per cell, the cells in `empty` (row, col
# pairs) without observations and the cells in `short` with one replicate fewer.
small_trial <- function(n_row = 3, n_col = 4, n_rep = 2, empty = list(c(1, 2)),
                        short = list(), seed = 11) {
  set.seed(seed)
  cells <- expand.grid(row = seq_len(n_row), col = seq_len(n_col))
  reps <- rep(n_rep, nrow(cells))
  for (e in empty) reps[cells$row == e[1] & cells$col == e[2]] <- 0
  for (e in short) reps[cells$row == e[1] & cells$col == e[2]] <- n_rep - 1
  row <- rep(cells$row, reps)
  col <- rep(cells$col, reps)
  y <- 5 + 0.5 * row - 0.3 * col + rnorm(length(row), sd = 0.7)
  cell_table(y, row, col, n_row, n_col)
}

# ---- stability routine ----

stab_priors <- function(...) {
  utils::modifyList(list(mu_var = 100, g_var = 10, h_var = 10, b_var = 1, nu = 3, s2 = 1,
                         nu_d = 4, s2_d = 0.3), list(...))
}

stab_inits <- function(n_row, n_col, kind, ...) {
  utils::modifyList(list(mu = 0, sigma2 = 0.8, g = seq_len(n_row) - (n_row + 1) / 2,
                         h = 0.1 * (seq_len(n_col) - (n_col + 1) / 2),
                         b = 0.05 * (seq_len(n_row) - (n_row + 1) / 2),
                         sd2 = if (kind == 1) 0.4 else seq(0.2, 0.6, length.out = n_row)),
                    list(...))
}

run_stab <- function(tab, kind, n_iter, keep = rep(1L, max(n_iter, 0)),
                     priors = stab_priors(), inits = NULL, pointwise = FALSE,
                     y_obs = tab$y, y_cell = tab$cell) {
  if (is.null(inits)) inits <- stab_inits(nrow(tab$sum), ncol(tab$sum), kind)
  korvane:::kor_stab(tab$sum, tab$ss, tab$n, kind, priors, inits, n_iter, keep,
                     as.numeric(y_obs), as.integer(y_cell), pointwise)
}

# Effects x = H' theta given weights w and weighted sums t, theta ~ N(0, v I) a priori.
ref_sum_zero_draw <- function(w, t, v) {
  n <- length(w)
  if (n == 1) return(0)
  h <- contrasts_sum_zero(n)
  p <- h %*% diag(w, n) %*% t(h) + diag(1 / v, n - 1)
  r <- chol(p)
  mean <- backsolve(r, forwardsolve(t(r), h %*% t))
  z <- rnorm(n - 1)
  drop(t(h) %*% (mean + backsolve(r, z)))
}

# The stability chain re-derived from the same generator, iteration by iteration.
ref_stab <- function(tab, kind, n_iter, priors = stab_priors(), inits = NULL) {
  n_row <- nrow(tab$sum)
  n_col <- ncol(tab$sum)
  if (is.null(inits)) inits <- stab_inits(n_row, n_col, kind)
  p <- priors
  obs <- !is.na(tab$n) & tab$n > 0
  nn <- ifelse(obs, tab$n, 0)
  ybar <- ifelse(obs, tab$sum / ifelse(obs, tab$n, 1), 0)
  n_total <- sum(nn)
  within <- sum(ifelse(obs, tab$ss - tab$sum^2 / ifelse(obs, tab$n, 1), 0))
  sigma2 <- inits$sigma2
  g <- inits$g
  h <- inits$h
  b <- if (kind == 2) rep(0, n_row) else inits$b
  sd2 <- inits$sd2
  sd2_row <- function() if (kind == 1) rep(sd2[1], n_row) else sd2
  out <- list()
  for (it in seq_len(n_iter)) {
    v_row <- sd2_row()
    w <- ifelse(obs, 1 / (sigma2 / ifelse(obs, nn, 1) + v_row), 0)
    s <- 1 + b
    r1 <- ybar - g - outer(s, h)
    prec <- sum(w) + 1 / p$mu_var
    mu <- sum(w * r1) / prec + rnorm(1) / sqrt(prec)
    r2 <- ybar - mu - outer(s, h)
    g <- ref_sum_zero_draw(rowSums(w), rowSums(w * r2), p$g_var)
    r3 <- ybar - mu - g
    h <- ref_sum_zero_draw(colSums(w * s^2), colSums(w * s * r3), p$h_var)
    if (kind != 2) {
      r4 <- ybar - mu - g - matrix(h, n_row, n_col, byrow = TRUE)
      hh <- matrix(h, n_row, n_col, byrow = TRUE)
      b <- ref_sum_zero_draw(rowSums(w * hh^2), rowSums(w * hh * r4), p$b_var)
      s <- 1 + b
    }
    m <- mu + g + outer(s, h)
    d <- matrix(0, n_row, n_col)
    for (j in seq_len(n_col)) {
      for (i in seq_len(n_row)) {
        z <- rnorm(1)
        if (obs[i, j]) {
          a <- nn[i, j] / sigma2
          pp <- a + 1 / v_row[i]
          d[i, j] <- a * (ybar[i, j] - m[i, j]) / pp + z / sqrt(pp)
        } else {
          d[i, j] <- z * sqrt(v_row[i])
        }
      }
    }
    fitted <- m + d
    sse <- within + sum((nn * (ybar - fitted)^2)[obs])
    sigma2 <- (sse + p$nu * p$s2) / rchisq(1, n_total + p$nu)
    if (kind == 1) {
      sd2[1] <- (p$nu_d * p$s2_d + sum(d^2)) / rchisq(1, p$nu_d + n_row * n_col)
    } else {
      for (i in seq_len(n_row)) {
        sd2[i] <- (p$nu_d * p$s2_d + sum(d[i, ]^2)) / rchisq(1, p$nu_d + n_col)
      }
    }
    out[[it]] <- list(mu = mu, sigma2 = sigma2, g = g, h = h, b = b,
                      sd2 = if (kind == 1) sd2[1] else sd2, d = c(d), fitted = fitted)
  }
  out
}

# -2 log-likelihood of the raw observations, and each observation's log-likelihood, for
# a matrix of fitted cell means and a variance per column.
raw_deviance <- function(tab, fitted, v_col) {
  v <- v_col[tab$col]
  sum((tab$y - fitted[cbind(tab$row, tab$col)])^2 / v + log(2 * pi * v))
}

raw_loglik <- function(tab, fitted, v_col) {
  v <- v_col[tab$col]
  -0.5 * log(2 * pi * v) - 0.5 * (tab$y - fitted[cbind(tab$row, tab$col)])^2 / v
}

# The three running summaries over a matrix of log-likelihoods (observations x iterations).
pointwise_summaries <- function(ll) {
  lmean <- rowMeans(ll)
  list(lse = log(rowSums(exp(ll))), lmean = lmean, lm2 = rowSums((ll - lmean)^2))
}

# ---- AMMI routine ----

gibbs_priors <- function(n_row, n_col, ...) {
  utils::modifyList(list(mu_mean = 5, mu_var = 100, tau_var = 10, delta_var = 10,
                         lambda_mean = 1, lambda_var = 10, nu = 3,
                         tau_mean = rep(0, n_row), delta_mean = rep(0, n_col), s2 = 1),
                    list(...))
}

# Orthonormal, centred score columns (the first n_terms columns of the contrasts).
centred_scores <- function(n, n_terms) {
  if (n_terms == 0) return(matrix(0, n, 0))
  t(contrasts_sum_zero(n))[, seq_len(n_terms), drop = FALSE]
}

gibbs_inits <- function(n_row, n_col, n_terms, by_col = FALSE, ...) {
  utils::modifyList(list(sigma2 = if (by_col) seq(0.5, 1, length.out = n_col) else 0.7,
                         lambda = rev(seq_len(n_terms)) + 0.5,
                         alpha = centred_scores(n_row, n_terms),
                         gamma = centred_scores(n_col, n_terms),
                         mu = 5, tau = 0.3 * (seq_len(n_row) - (n_row + 1) / 2),
                         delta = -0.2 * (seq_len(n_col) - (n_col + 1) / 2)),
                    list(...))
}

run_gibbs <- function(tab, n_rep = 2L, n_terms = 1L, hold_tau = FALSE, by_col = FALSE,
                      n_iter = 2L, keep = rep(1L, max(n_iter, 0)), priors = NULL,
                      inits = NULL, pointwise = TRUE, y_obs = tab$y, y_cell = tab$cell,
                      alpha_ref = matrix(0, 0, 0)) {
  n_row <- nrow(tab$sum)
  n_col <- ncol(tab$sum)
  if (is.null(priors)) priors <- gibbs_priors(n_row, n_col)
  if (is.null(inits)) inits <- gibbs_inits(n_row, n_col, n_terms, by_col)
  korvane:::kor_gibbs(tab$sum, tab$ss, tab$n, n_rep, n_terms, hold_tau, by_col, priors,
                      inits, alpha_ref, FALSE, n_iter, keep, as.numeric(y_obs),
                      as.numeric(y_cell), pointwise)
}

# Fitted cell means of stored AMMI iteration k, read back from the result's stores.
gibbs_stored_fit <- function(res, k, n_row, n_col, n_terms, hold_tau, by_col, tau_fixed) {
  row <- res$scalar[k, ]
  n_var <- if (by_col) n_col else 1
  pos <- 1
  mu <- row[pos]
  sigma2 <- row[pos + seq_len(n_var)]
  pos <- pos + n_var
  if (hold_tau) {
    tau <- tau_fixed
  } else {
    tau <- row[pos + seq_len(n_row)]
    pos <- pos + n_row
  }
  delta <- row[pos + seq_len(n_col)]
  pos <- pos + n_col
  lambda <- row[pos + seq_len(n_terms)]
  inter <- matrix(0, n_row, n_col)
  for (q in seq_len(n_terms)) {
    inter <- inter + lambda[q] * outer(res$alpha[k, , q], res$gamma[k, , q])
  }
  list(fitted = mu + outer(tau, delta, "+") + inter,
       v_col = if (by_col) sigma2 else rep(sigma2, n_col))
}
