# The stability routine: fixtures, a thin caller, and the R re-derivation of its chain.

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

# The stability chain re-derived from the same generator, iteration by iteration, with the
# dense algorithm for every sum-to-zero draw. Returns the state after each iteration, with
# its fitted table.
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
