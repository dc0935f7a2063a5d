# Fixtures and R re-derivations shared by the tests of both compiled routines (and by the
# calibration study, validation/sbc.R, which sources this file). Each exists once: the
# routine-specific oracles in helper-augment.R and helper-stab.R build on these.

# Orthonormal sum-to-zero (Helmert-type) contrasts of order n, (n - 1) x n, written from
# their definition: row i holds d / a in column i and -1 / a after it, d = n - i,
# a = sqrt(d (d + 1)).
contrasts_sum_zero <- function(n) {
  h <- matrix(0, n - 1, n)
  for (i in seq_len(n - 1)) {
    d <- n - i
    a <- sqrt(d * (d + 1))
    h[i, i] <- d / a
    h[i, seq.int(i + 1, n)] <- -1 / a
  }
  h
}

# Cell summaries (sum, sum of squares, count) of observations y in the cells `cell`
# (1-based, column-major) of an I x J table.
cell_summaries <- function(y, cell, I, J) {
  f <- factor(cell, levels = seq_len(I * J))
  list(
    sum = matrix(as.numeric(tapply(y, f, sum, default = 0)), I, J),
    ss = matrix(as.numeric(tapply(y^2, f, sum, default = 0)), I, J),
    n = matrix(as.numeric(tabulate(cell, I * J)), I, J)
  )
}

# Cell summaries of raw observations y in cells (row, col), with the observations and
# their 0-based cell index as the routines receive them.
cell_table <- function(y, row, col, n_row, n_col) {
  cell <- (row - 1L) + n_row * (col - 1L)
  c(cell_summaries(y, cell + 1L, n_row, n_col),
    list(y = y, row = row, col = col, cell = cell))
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

# Effects x = H' theta, H = contrasts_sum_zero(n), given weights w and weighted sums t,
# theta ~ N(0, v I) a priori, by the dense Cholesky algorithm: theta has precision
# P = H diag(w) H' + I / v and mean P^-1 H t; n - 1 normals.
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

# Orthonormal basis of the complement of the columns of N by literal Gram-Schmidt
# completion: the columns of N (rank tolerance 1e-10), then the unit vectors in order
# (tolerance 1e-6), each projected twice.
ref_complement <- function(N) {
  n <- nrow(N)
  basis <- matrix(0, n, 0)
  add <- function(v, tol) {
    for (pass in 1:2) if (ncol(basis) > 0) v <- v - basis %*% crossprod(basis, v)
    len <- sqrt(sum(v^2))
    if (len > tol) basis <<- cbind(basis, v / len)
  }
  for (k in seq_len(ncol(N))) add(N[, k], 1e-10)
  rank <- ncol(basis)
  for (i in seq_len(n)) if (ncol(basis) < n) add(as.numeric(seq_len(n) == i), 1e-6)
  basis[, seq(rank + 1, length.out = n - rank), drop = FALSE]
}

# What column k of M must be orthogonal to: the ones vector (when `ones`), then the other
# columns of M.
ref_others <- function(M, k, ones) {
  cbind(if (ones) rep(1, nrow(M)), M[, -k, drop = FALSE])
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


# The message of the error expr ends with, NA when it ends without one.
error_message <- function(expr) tryCatch({ expr; NA_character_ }, error = conditionMessage)

# The value of expr and the messages of the warnings it raised, in order.
collect_warnings <- function(expr) {
  msgs <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = msgs)
}
