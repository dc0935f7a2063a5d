# The augmenting AMMI routine: fixtures (the AMMI ones serve the observed-data routine's
# tests too), its callers, and the R re-derivation of its iteration, which consumes R's
# generator in the same order as the compiled sampler.

routine_priors <- function(I, J, ...) {
  p <- list(mu_mean = 0, mu_var = 100, tau_var = 10, delta_var = 10, lambda_mean = 0,
            lambda_var = 100, nu = 2, tau_mean = rep(0, I), delta_mean = rep(0, J), s2 = 0.5)
  utils::modifyList(p, list(...))
}

# The settings of the frame and fit-statistics tests: the same keys, other values.
frame_priors <- function(n_row, n_col, ...) {
  utils::modifyList(routine_priors(n_row, n_col, mu_mean = 5, lambda_mean = 1,
                                   lambda_var = 10, nu = 3, s2 = 1), list(...))
}

# Orthonormal n x q scores, centred unless `centre` is FALSE.
random_scores <- function(n, q, centre = TRUE) {
  if (q == 0) return(matrix(0, n, 0))
  m <- matrix(stats::rnorm(n * q), n)
  if (centre) m <- cbind(1, m)
  qr.Q(qr(m))[, seq_len(q) + centre, drop = FALSE]
}

# Orthonormal, centred score columns without a random draw: the first n_terms columns of
# the contrasts.
centred_scores <- function(n, n_terms) {
  if (n_terms == 0) return(matrix(0, n, 0))
  t(contrasts_sum_zero(n))[, seq_len(n_terms), drop = FALSE]
}

ammi_inits <- function(I, J, Q, by_col = FALSE, hold_tau = FALSE, ...) {
  i <- list(sigma2 = rep(1, if (by_col) J else 1), lambda = rev(seq_len(Q)) * 2,
            alpha = random_scores(I, Q), gamma = random_scores(J, Q, !hold_tau))
  utils::modifyList(i, list(...))
}

# Starting values without a random draw, with mu, tau and delta.
frame_inits <- function(n_row, n_col, n_terms, by_col = FALSE, ...) {
  utils::modifyList(list(sigma2 = if (by_col) seq(0.5, 1, length.out = n_col) else 0.7,
                         lambda = rev(seq_len(n_terms)) + 0.5,
                         alpha = centred_scores(n_row, n_terms),
                         gamma = centred_scores(n_col, n_terms),
                         mu = 5, tau = 0.3 * (seq_len(n_row) - (n_row + 1) / 2),
                         delta = -0.2 * (seq_len(n_col) - (n_col + 1) / 2)),
                    list(...))
}

# Cell summaries of a simulated trial; `cells` holds the replicates as an I x J x r array,
# `n` the number of replicates kept per cell (the first n of each cell).
summarise_cells <- function(cells, n) {
  I <- dim(cells)[1]; J <- dim(cells)[2]
  keep <- slice.index(cells, 3) <= as.vector(n)
  cell_summaries(cells[keep], rep(seq_len(I * J), dim(cells)[3])[keep], I, J)
}

noise_trial <- function(I, J, r, missing = 0) {
  cells <- array(stats::rnorm(I * J * r, outer(seq_len(I), seq_len(J), "+") / 2), c(I, J, r))
  n <- matrix(r, I, J)
  if (missing > 0) n[sample(I * J, missing)] <- sample(0:(r - 1), missing, replace = TRUE)
  summarise_cells(cells, n)
}

# The routine with its per-observation statistics.
run_augment_stats <- function(tab, n_rep = 2L, n_terms = 1L, hold_tau = FALSE,
                              by_col = FALSE, n_iter = 2L, keep = rep(1L, max(n_iter, 0)),
                              priors = NULL, inits = NULL, pointwise = TRUE, y_obs = tab$y,
                              y_cell = tab$cell, alpha_ref = matrix(0, 0, 0), align = FALSE) {
  n_row <- nrow(tab$sum)
  n_col <- ncol(tab$sum)
  if (is.null(priors)) priors <- frame_priors(n_row, n_col)
  if (is.null(inits)) inits <- frame_inits(n_row, n_col, n_terms, by_col)
  korvane:::kor_gibbs(tab$sum, tab$ss, tab$n, n_rep, n_terms, hold_tau, by_col, priors,
                      inits, alpha_ref, align, n_iter, keep, as.numeric(y_obs),
                      as.numeric(y_cell), pointwise)
}

# The same with the arguments in the order of the draw tests, without the
# per-observation statistics.
run_augment <- function(d, r, Q, priors, inits, n_iter, by_col = FALSE, hold_tau = FALSE,
                     align = FALSE, alpha_ref = matrix(0, 0, 0), keep = rep(1L, n_iter)) {
  run_augment_stats(d, as.integer(r), as.integer(Q), hold_tau, by_col, as.integer(n_iter),
            as.integer(keep), priors, inits, pointwise = FALSE, y_obs = numeric(0),
            y_cell = integer(0), alpha_ref = alpha_ref, align = align)
}

# Fitted cell means of stored AMMI iteration k, read back from the result's stores.
ammi_stored_fit <- function(res, k, n_row, n_col, n_terms, hold_tau, by_col, tau_fixed) {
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

# ---- independent re-derivation -------------------------------------------------------

ref_truncnorm <- function(mean, sd, lower, upper) {
  a <- (lower - mean) / sd; b <- (upper - mean) / sd
  if (a > 0) {
    pa <- pnorm(a, lower.tail = FALSE); pb <- pnorm(b, lower.tail = FALSE)
    if (pa - pb > 0) return(mean + sd * qnorm(pb + (pa - pb) * runif(1), lower.tail = FALSE))
    return(lower + sd * rexp(1) / a)
  }
  pa <- pnorm(a); pb <- pnorm(b)
  if (pb - pa > 0) return(mean + sd * qnorm(pa + (pb - pa) * runif(1)))
  upper + sd * rexp(1) / b
}

ref_von_mises <- function(mu, kappa) {
  tau <- 1 + sqrt(1 + 4 * kappa^2)
  rho <- (tau - sqrt(2 * tau)) / (2 * kappa)
  r <- (1 + rho^2) / (2 * rho)
  repeat {
    u <- runif(2)
    z <- cos(pi * u[1]); f <- (1 + r * z) / (r + z); c <- kappa * (r - f)
    if (c * (2 - c) > u[2] || log(c / u[2]) + 1 - c >= 0) break
  }
  if (runif(1) > 0.5) mu + acos(f) else mu - acos(f)
}

ref_sign <- function(eta) if (runif(1) < plogis(2 * eta)) 1 else -1

ref_vmf <- function(theta) {
  p <- length(theta)
  if (p == 0) return(numeric(0))
  if (p == 1) return(ref_sign(theta))
  kappa <- sqrt(sum(theta^2))
  if (kappa < 1e-12) { z <- rnorm(p); return(z / sqrt(sum(z^2))) }
  m <- theta / kappa; e <- p - 1
  b <- (sqrt(4 * kappa^2 + e^2) - 2 * kappa) / e
  x0 <- (1 - b) / (1 + b); cc <- kappa * x0 + e * log(1 - x0^2)
  repeat {
    z <- rbeta(1, e / 2, e / 2)
    w <- (1 - (1 + b) * z) / (1 - (1 - b) * z)
    if (kappa * w + e * log(1 - x0 * w) - cc >= log(runif(1))) break
  }
  v <- rnorm(p); v <- v - sum(v * m) * m; v <- v / sqrt(sum(v^2))
  w * m + sqrt(max(1 - w^2, 0)) * v
}

ref_pairs <- function(U, C, ones, w = NULL, scale = NULL) {
  R <- ncol(U)
  if (R < 2) return(U)
  for (b in 1:(R - 1)) for (j in (b + 1):R) {
    B <- ref_complement(cbind(if (ones) rep(1, nrow(U)), U[, -c(b, j), drop = FALSE]))
    if (ncol(B) != 2) next
    z <- crossprod(B, C[, b]); y <- crossprod(B, C[, j])
    kp <- sqrt((z[1] + y[2])^2 + (z[2] - y[1])^2)
    km <- sqrt((z[1] - y[2])^2 + (z[2] + y[1])^2)
    p_rot <- besselI(kp, 0) / (besselI(kp, 0) + besselI(km, 0))
    if (runif(1) < p_rot) {
      s <- 1; mu <- atan2(z[2] - y[1], z[1] + y[2]); kappa <- kp
    } else {
      s <- -1; mu <- atan2(z[2] + y[1], z[1] - y[2]); kappa <- km
    }
    th <- if (kappa < 1e-8) (2 * runif(1) - 1) * pi else ref_von_mises(mu, kappa)
    ub <- cos(th) * B[, 1] + sin(th) * B[, 2]
    uj <- s * (-sin(th) * B[, 1] + cos(th) * B[, 2])
    if (!is.null(w)) {
      quad <- function(x) sum(w * x^2)
      log_ratio <- -scale[b] * (quad(ub) - quad(U[, b])) - scale[j] * (quad(uj) - quad(U[, j]))
      if (!(log(runif(1)) < log_ratio)) next
    }
    U[, b] <- ub
    U[, j] <- uj
  }
  U
}

# Only for a diagonal A, whose eigenvectors are the unit vectors (taken with sign +1).
ref_bvmf <- function(x, cc, A) {
  m <- length(x)
  if (m == 1) return(ref_sign(cc))
  stopifnot(all(A[row(A) != col(A)] == 0))
  l <- sort(diag(A)); E <- diag(m)[, order(diag(A))]
  y <- drop(crossprod(E, x)); dd <- drop(crossprod(E, cc))
  drop(E %*% ref_slice_sweep(y, dd, l))
}

# One slice-sampling sweep in the eigenbasis: y the unit start, dd the linear coefficient,
# l the eigenvalues, coordinates in ascending order of l.
ref_slice_sweep <- function(y, dd, l) {
  m <- length(y); h <- (m - 3) / 2
  for (i in seq_len(m)) {
    s <- 1 - y[i]^2
    if (s < 1e-14) next
    q <- sqrt(s)
    S <- sum(l[-i] * (y[-i] / q)^2); Tt <- sum(dd[-i] * y[-i] / q)
    g <- function(t, a) a * S + l[i] * t^2 + dd[i] * t + sqrt(a) * Tt + h * log(a)
    level <- g(y[i], s) - rexp(1)
    lo <- -1; hi <- 1; t <- y[i]; a <- s
    for (trial in 1:200) {
      tt <- lo + (hi - lo) * runif(1); aa <- 1 - tt^2
      if (aa >= 0 && g(tt, aa) > level) { t <- tt; a <- aa; break }
      if (y[i] > tt) lo <- tt else hi <- tt
    }
    y[-i] <- y[-i] * sqrt(max(a, 0)) / q
    y[i] <- t
  }
  y / sqrt(sum(y^2))
}

# The eigenvector sign convention of the compiled solvers, on ambient vectors: v' g > 0 for
# the ramp g = 1 ... n; the largest entry positive (lowest index on ties) when the ramp is
# nearly orthogonal to v.
ref_eigen_signs <- function(V) {
  g <- seq_len(nrow(V)); tol <- 1e-8 * sqrt(sum(g^2))
  for (i in seq_len(ncol(V))) {
    s <- sum(g * V[, i])
    sg <- if (abs(s) > tol) sign(s) else if (V[which.max(abs(V[, i])), i] < 0) -1 else 1
    V[, i] <- sg * V[, i]
  }
  V
}

# gamma_k under per-column variances: the Bingham-von Mises-Fisher sweep for
# exp(b' g + g' diag(dvec) g) on the complement spanned by B, with R's eigen() for the
# eigenvectors V = B E in the sign convention above.
ref_bvmf_complement <- function(B, gamma, b, dvec) {
  A <- crossprod(B, dvec * B)
  x0 <- drop(crossprod(B, gamma))
  if (ncol(B) == 1 || all(A[row(A) != col(A)] == 0)) {
    return(drop(B %*% ref_bvmf(x0 / sqrt(sum(x0^2)), drop(crossprod(B, b)), A)))
  }
  e <- eigen(A, symmetric = TRUE)
  ord <- rev(seq_len(ncol(B)))
  V <- ref_eigen_signs(B %*% e$vectors[, ord])
  y <- drop(crossprod(V, gamma)); y <- y / sqrt(sum(y^2))
  drop(V %*% ref_slice_sweep(y, drop(crossprod(V, b)), e$values[ord]))
}

ref_fitted <- function(st) {
  st$mu + outer(st$tau, st$delta, "+") + st$alpha %*% diag(st$lambda, length(st$lambda)) %*% t(st$gamma)
}

# One iteration of the sampler for state `st` (mu, tau, delta, sigma2, lambda, alpha, gamma,
# ybar, wss); `d` holds the inputs and settings.
ref_iteration <- function(st, d) {
  I <- nrow(d$sum); J <- ncol(d$sum); r <- d$r; Q <- d$Q; p <- d$priors
  CI <- contrasts_sum_zero(I); CJ <- contrasts_sum_zero(J)
  if (any(d$n != r)) {
    fit <- ref_fitted(st)
    st$wss <- numeric(J)
    for (j in seq_len(J)) {
      sd <- sqrt(if (d$by_col) st$sigma2[j] else st$sigma2[1])
      for (i in seq_len(I)) {
        extra <- fit[i, j] + sd * rnorm(r - trunc(d$n[i, j]))
        s <- d$sum[i, j] + sum(extra); ss <- d$ss[i, j] + sum(extra^2)
        st$ybar[i, j] <- s / r
        st$wss[j] <- st$wss[j] + ss - s^2 / r
      }
    }
  }
  ybar <- st$ybar
  interaction <- function() st$alpha %*% diag(st$lambda, Q) %*% t(st$gamma)
  align <- function(st, k) {
    if (d$align && sum(d$alpha_ref[, k] * st$alpha[, k]) < 0) {
      st$alpha[, k] <- -st$alpha[, k]; st$gamma[, k] <- -st$gamma[, k]
    }
    st
  }
  lam_bounds <- function(k) c(if (k < Q) st$lambda[k + 1] else 0, if (k > 1) st$lambda[k - 1] else Inf)
  if (!d$by_col) {
    v <- st$sigma2[1]; N <- I * J * r
    q <- v / p$mu_var
    st$mu <- (N * mean(ybar) + q * p$mu_mean) / (N + q) + sqrt(v / (N + q)) * rnorm(1)
    if (!d$hold_tau) {
      u <- CI %*% rowMeans(ybar); q <- v / p$tau_var
      t <- (q * CI %*% p$tau_mean + J * r * u) / (J * r + q) + sqrt(v / (J * r + q)) * rnorm(I - 1)
      st$tau <- drop(crossprod(CI, t))
    }
    u <- CJ %*% colMeans(ybar); q <- v / p$delta_var
    dd <- (q * CJ %*% p$delta_mean + I * r * u) / (I * r + q) + sqrt(v / (I * r + q)) * rnorm(J - 1)
    st$delta <- drop(crossprod(CJ, dd))
    q <- v / p$lambda_var
    for (k in seq_len(Q)) {
      g <- ybar %*% st$gamma[, k]
      lb <- lam_bounds(k)
      st$lambda[k] <- ref_truncnorm((r * sum(st$alpha[, k] * g) + q * p$lambda_mean) / (r + q),
                                    sqrt(v / (r + q)), lb[1], lb[2])
      B <- ref_complement(ref_others(st$alpha, k, TRUE))
      st$alpha[, k] <- B %*% ref_vmf(r * st$lambda[k] / v * drop(crossprod(B, g)))
      B <- ref_complement(ref_others(st$gamma, k, !d$hold_tau))
      u <- crossprod(ybar, st$alpha[, k])
      st$gamma[, k] <- B %*% ref_vmf(r * st$lambda[k] / v * drop(crossprod(B, u)))
      st <- align(st, k)
    }
    if (Q >= 2 && I - 1 == Q) {
      st$alpha <- ref_pairs(st$alpha, sweep(ybar %*% st$gamma, 2, r * st$lambda / v, "*"), TRUE)
    }
    if (Q >= 2 && J - !d$hold_tau == Q) {
      st$gamma <- ref_pairs(st$gamma, sweep(crossprod(ybar, st$alpha), 2, r * st$lambda / v, "*"),
                            !d$hold_tau)
    }
    if (Q >= 2) for (k in seq_len(Q)) st <- align(st, k)
    e <- ybar - ref_fitted(st)
    st$sigma2[1] <- (sum(st$wss) + p$nu * p$s2[1] + r * sum(e^2)) / rchisq(1, N + p$nu)
  } else {
    w0 <- 1 / st$sigma2
    rm <- ybar - interaction()
    if (!d$hold_tau) {
      u <- CI %*% (rm %*% w0 / sum(w0)); P <- 1 / p$tau_var + r * sum(w0)
      t <- (CI %*% p$tau_mean / p$tau_var + r * sum(w0) * u) / P + rnorm(I - 1) / sqrt(P)
      st$tau <- drop(crossprod(CI, t))
    }
    cbar <- colMeans(rm - st$tau); w <- I * r * w0
    X <- cbind(1, t(CJ))
    P <- crossprod(X, w * X) + diag(c(1 / p$mu_var, rep(1 / p$delta_var, J - 1)))
    b <- crossprod(X, w * cbar) + c(p$mu_mean / p$mu_var, CJ %*% p$delta_mean / p$delta_var)
    R <- chol(P)
    theta <- backsolve(R, forwardsolve(t(R), b)) + backsolve(R, rnorm(J))
    st$mu <- theta[1]; st$delta <- drop(crossprod(CJ, theta[-1]))
    add <- st$mu + outer(st$tau, st$delta, "+")
    for (k in seq_len(Q)) {
      E <- ybar - add - interaction() + st$lambda[k] * tcrossprod(st$alpha[, k], st$gamma[, k])
      h <- st$gamma[, k] * w0
      P <- r * sum(st$gamma[, k] * h) + 1 / p$lambda_var
      lb <- lam_bounds(k)
      st$lambda[k] <- ref_truncnorm((r * sum(st$alpha[, k] * (E %*% h)) + p$lambda_mean / p$lambda_var) / P,
                                    1 / sqrt(P), lb[1], lb[2])
      B <- ref_complement(ref_others(st$alpha, k, TRUE))
      st$alpha[, k] <- B %*% ref_vmf(r * st$lambda[k] * drop(crossprod(B, E %*% h)))
      B <- ref_complement(ref_others(st$gamma, k, !d$hold_tau))
      b <- r * st$lambda[k] * drop(crossprod(E, st$alpha[, k])) * w0
      st$gamma[, k] <- ref_bvmf_complement(B, st$gamma[, k], b, -(r / 2) * st$lambda[k]^2 * w0)
      st <- align(st, k)
    }
    # Pair moves where a column's complement is a line: exact for alpha, Metropolis-Hastings
    # with the von Mises-Fisher pair law as proposal for gamma.
    a_pairs <- Q >= 2 && I - 1 == Q
    g_pairs <- Q >= 2 && J - !d$hold_tau == Q
    if (a_pairs) {
      C <- r * sweep((ybar - add) %*% (w0 * st$gamma), 2, st$lambda, "*")
      st$alpha <- ref_pairs(st$alpha, C, TRUE)
    }
    if (g_pairs) {
      C <- r * sweep(w0 * crossprod(ybar - add, st$alpha), 2, st$lambda, "*")
      st$gamma <- ref_pairs(st$gamma, C, !d$hold_tau, w = w0, scale = r / 2 * st$lambda^2)
    }
    if (a_pairs || g_pairs) for (k in seq_len(Q)) st <- align(st, k)
    e <- ybar - add - interaction()
    s2 <- if (length(p$s2) == J) p$s2 else rep(p$s2[1], J)
    for (j in seq_len(J)) {
      st$sigma2[j] <- (p$nu * s2[j] + st$wss[j] + r * sum(e[, j]^2)) / rchisq(1, I * r + p$nu)
    }
  }
  st
}

ref_chain <- function(d, inits, n_iter) {
  I <- nrow(d$sum); J <- ncol(d$sum)
  pos <- d$n > 0
  st <- list(mu = 0, tau = rep(0, I), delta = rep(0, J), sigma2 = inits$sigma2,
             lambda = inits$lambda, alpha = inits$alpha, gamma = inits$gamma,
             ybar = d$sum / d$r,
             wss = colSums(ifelse(pos, d$ss - d$sum^2 / ifelse(pos, d$n, 1), 0)))
  if (!is.null(inits$mu)) st[c("mu", "tau", "delta")] <- inits[c("mu", "tau", "delta")]
  rows <- vector("list", n_iter)
  for (t in seq_len(n_iter)) {
    st <- ref_iteration(st, d)
    rows[[t]] <- st
  }
  rows
}

# Invariants every stored draw must meet, checked as worst cases over the draws.
expect_valid_draws <- function(out, I, J, Q, hold_tau = FALSE, tol = 1e-9) {
  if (Q == 0) return(invisible())
  W <- ncol(out$scalar)
  lam <- out$scalar[, W - Q + seq_len(Q), drop = FALSE]
  expect_true(all(lam > 0))
  if (Q > 1) expect_true(all(lam[, -Q] > lam[, -1]))
  worst <- c(alpha_orth = 0, gamma_orth = 0, alpha_sum = 0, gamma_sum = 0)
  for (k in seq_len(nrow(out$scalar))) {
    a <- matrix(out$alpha[k, , ], I, Q); g <- matrix(out$gamma[k, , ], J, Q)
    now <- c(max(abs(crossprod(a) - diag(Q))), max(abs(crossprod(g) - diag(Q))),
             max(abs(colSums(a))), if (hold_tau) 0 else max(abs(colSums(g))))
    worst <- pmax(worst, now)
  }
  expect_lt(max(worst), tol, label = paste(names(worst)[which.max(worst)], "deviation"))
}

# Every stored draw's effects sum to zero (delta always, tau unless held), read from the
# scalar store of a routine's result.
expect_centred_effects <- function(out, I, J, by_col, hold_tau) {
  s <- if (by_col) J else 1
  n <- nrow(out$scalar)
  delta <- out$scalar[, 1 + s + (!hold_tau) * I + seq_len(J), drop = FALSE]
  expect_equal(rowSums(delta), rep(0, n), tolerance = 1e-9)
  if (!hold_tau) {
    tau <- out$scalar[, 1 + s + seq_len(I), drop = FALSE]
    expect_equal(rowSums(tau), rep(0, n), tolerance = 1e-9)
  }
}
