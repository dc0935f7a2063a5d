# Plain R versions of the samplers' dense algorithms, drawing from R's generator in the
# same order as the compiled code. The compiled samplers use linear-cost forms of the
# contrast solves and of the complement bases; one iteration re-derived here from the same
# seed must give the same numbers up to rounding.

# theta ~ N(P^-1 H t, P^-1), P = H diag(w) H' + I / v, returned as H' theta.
perf_sum_zero_draw <- function(h, w, t, v) {
  m <- nrow(h)
  if (m == 0) return(numeric(ncol(h)))
  p <- h %*% (w * t(h))
  diag(p) <- diag(p) + 1 / v
  u <- h %*% t
  r <- chol(p)
  mean <- backsolve(r, forwardsolve(t(r), u))
  z <- rnorm(m)
  drop(crossprod(h, mean + backsolve(r, z)))
}

# ---- stability model ---------------------------------------------------------------------

perf_stab_iteration <- function(data, st, kind, pr) {
  I <- nrow(data$cm); J <- ncol(data$cm)
  obs <- data$n > 0
  sd2_cell <- if (kind == 1) matrix(st$sd2[1], I, J) else matrix(st$sd2, I, J)
  w <- ifelse(obs, 1 / (st$sigma2 / data$n + sd2_cell), 0)
  s <- 1 + st$b
  r1 <- data$cm - st$g - outer(s, st$h)
  p <- sum(w) + 1 / pr$mu_var
  st$mu <- sum(w * r1) / p + rnorm(1) / sqrt(p)
  r2 <- data$cm - st$mu - outer(s, st$h)
  st$g <- perf_sum_zero_draw(data$hi, rowSums(w), rowSums(w * r2), pr$g_var)
  r3 <- data$cm - st$mu - st$g
  st$h <- perf_sum_zero_draw(data$hj, colSums(w * s^2), colSums(w * s * r3), pr$h_var)
  if (kind != 2) {
    r4 <- sweep(data$cm - st$mu - st$g, 2, st$h)
    hh <- matrix(st$h, I, J, byrow = TRUE)
    st$b <- perf_sum_zero_draw(data$hi, rowSums(w * hh^2), rowSums(w * hh * r4), pr$b_var)
    s <- 1 + st$b
  }
  m <- st$mu + st$g + outer(s, st$h)
  z <- matrix(rnorm(I * J), I, J)
  a <- data$n / st$sigma2
  prec <- a + 1 / sd2_cell
  st$d <- ifelse(obs, a * (data$cm - m) / prec + z / sqrt(prec), z * sqrt(sd2_cell))
  f <- m + st$d
  sse <- data$pooled + sum((data$n * (data$cm - f)^2)[obs])
  st$sigma2 <- (sse + pr$nu * pr$s2) / rchisq(1, data$n_total + pr$nu)
  scale <- pr$nu_d * pr$s2_d
  if (kind == 1) {
    st$sd2 <- (scale + sum(st$d^2)) / rchisq(1, pr$nu_d + I * J)
  } else {
    ss <- rowSums(st$d^2)
    for (i in seq_len(I)) st$sd2[i] <- (scale + ss[i]) / rchisq(1, pr$nu_d + J)
  }
  st
}

# n_iter iterations of the stability sampler in R; returns the states after each.
perf_stab_chain <- function(cell_sum, cell_ss, cell_n, kind, pr, inits, n_iter) {
  obs <- cell_n > 0
  data <- list(cm = ifelse(obs, cell_sum / ifelse(obs, cell_n, 1), 0),
               n = ifelse(obs, cell_n, 0),
               n_total = sum(cell_n[obs]),
               pooled = sum((cell_ss - cell_sum^2 / cell_n)[obs]),
               hi = contrasts_sum_zero(nrow(cell_sum)),
               hj = contrasts_sum_zero(ncol(cell_sum)))
  st <- inits
  if (kind == 2) st$b[] <- 0
  out <- vector("list", n_iter)
  for (t in seq_len(n_iter)) {
    st <- perf_stab_iteration(data, st, kind, pr)
    out[[t]] <- st
  }
  out
}

# ---- AMMI ----------------------------------------------------------------------------------

perf_append_orthonormal <- function(q, v, tol) {
  for (pass in 1:2) if (ncol(q) > 0) v <- v - q %*% crossprod(q, v)
  nu <- sqrt(sum(v^2))
  if (nu > tol) q <- cbind(q, v / nu)
  q
}

# Gram-Schmidt completion of the columns of n_mat with the unit vectors, in order.
perf_null_basis <- function(n_mat) {
  n <- nrow(n_mat)
  q <- matrix(0, n, 0)
  for (c in seq_len(ncol(n_mat))) q <- perf_append_orthonormal(q, n_mat[, c], 1e-10)
  r <- ncol(q)
  for (i in seq_len(n)) {
    if (ncol(q) >= n) break
    e <- numeric(n)
    e[i] <- 1
    q <- perf_append_orthonormal(q, e, 1e-6)
  }
  stopifnot(ncol(q) == n, r < n)
  q[, (r + 1):n, drop = FALSE]
}

perf_constraint_matrix <- function(m, k, with_ones) {
  out <- if (with_ones) matrix(1, nrow(m), 1) else matrix(0, nrow(m), 0)
  cbind(out, m[, -k, drop = FALSE])
}

perf_truncated_normal <- function(mean, sd, lower, upper) {
  a <- (lower - mean) / sd
  b <- (upper - mean) / sd
  if (isTRUE(a > 0)) {
    pa <- pnorm(a, lower.tail = FALSE)
    pb <- pnorm(b, lower.tail = FALSE)
    d <- pa - pb
    if (d > 0) return(mean + sd * qnorm(pb + d * runif(1), lower.tail = FALSE))
    return(lower + sd * rexp(1) / a)
  }
  pa <- pnorm(a)
  pb <- pnorm(b)
  d <- pb - pa
  if (d > 0) return(mean + sd * qnorm(pa + d * runif(1)))
  upper + sd * rexp(1) / b
}

perf_vmf_vector <- function(theta) {
  p <- length(theta)
  if (p == 0) return(numeric(0))
  if (p == 1) {
    u <- runif(1)
    return(if (u < plogis(2 * theta[1])) 1 else -1)
  }
  kappa <- sqrt(sum(theta^2))
  if (kappa < 1e-12) {
    z <- rnorm(p)
    return(z / sqrt(sum(z^2)))
  }
  m <- theta / kappa
  e <- p - 1
  b <- e / (sqrt(4 * kappa^2 + e^2) + 2 * kappa)
  x0 <- (1 - b) / (1 + b)
  c0 <- kappa * x0 + e * log(1 - x0^2)
  repeat {
    z <- rbeta(1, e / 2, e / 2)
    w <- (1 - (1 + b) * z) / (1 - (1 - b) * z)
    u <- runif(1)
    if (kappa * w + e * log(1 - x0 * w) - c0 >= log(u)) break
  }
  v <- rnorm(p)
  v <- v - sum(v * m) * m
  v <- v / sqrt(sum(v^2))
  w * m + sqrt(max(1 - w^2, 0)) * v
}

# One iteration of the common-variance AMMI sampler on complete data, for sizes without
# the pair sweeps (I - 1 and J - 1 both differ from Q).
perf_ammi_common_iteration <- function(cm, r, st, pr, hold_tau = FALSE) {
  I <- nrow(cm); J <- ncol(cm); Q <- length(st$lambda)
  ci <- contrasts_sum_zero(I); cj <- contrasts_sum_zero(J)
  n_all <- I * r * J
  v <- st$sigma2[1]
  q <- v / pr$mu_var
  st$mu <- (n_all * mean(cm) + q * pr$mu_mean) / (n_all + q) + sqrt(v / (n_all + q)) * rnorm(1)
  if (!hold_tau) {
    u <- ci %*% rowMeans(cm)
    q <- v / pr$tau_var
    nj <- r * J
    t <- (q * (ci %*% pr$tau_mean) + nj * u) / (nj + q) + sqrt(v / (nj + q)) * rnorm(I - 1)
    st$tau <- drop(crossprod(ci, t))
  }
  u <- cj %*% colMeans(cm)
  q <- v / pr$delta_var
  ni <- r * I
  d <- (q * (cj %*% pr$delta_mean) + ni * u) / (ni + q) + sqrt(v / (ni + q)) * rnorm(J - 1)
  st$delta <- drop(crossprod(cj, d))
  q <- v / pr$lambda_var
  for (k in seq_len(Q)) {
    g <- drop(cm %*% st$gamma[, k])
    t <- sum(st$alpha[, k] * g)
    lower <- if (k < Q) st$lambda[k + 1] else 0
    upper <- if (k > 1) st$lambda[k - 1] else Inf
    st$lambda[k] <- perf_truncated_normal((r * t + q * pr$lambda_mean) / (r + q),
                                          sqrt(v / (r + q)), lower, upper)
    ba <- perf_null_basis(perf_constraint_matrix(st$alpha, k, TRUE))
    st$alpha[, k] <- ba %*% perf_vmf_vector(r * st$lambda[k] / v * drop(crossprod(ba, g)))
    u <- drop(crossprod(cm, st$alpha[, k]))
    bg <- perf_null_basis(perf_constraint_matrix(st$gamma, k, !hold_tau))
    st$gamma[, k] <- bg %*% perf_vmf_vector(r * st$lambda[k] / v * drop(crossprod(bg, u)))
  }
  e <- cm - st$mu - outer(st$tau, st$delta, "+") -
    st$alpha %*% (st$lambda * t(st$gamma))
  s <- sum(st$within) + pr$nu * pr$s2[1] + r * sum(e^2)
  st$sigma2[1] <- s / rchisq(1, n_all + pr$nu)
  st
}

