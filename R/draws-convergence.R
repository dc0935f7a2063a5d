# Convergence diagnostics of many quantities at once: the rank-normalised split R-hat and
# the bulk and tail effective sample sizes of Vehtari, Gelman, Simpson, Carpenter and
# Buerkner (2021, Bayesian Analysis 16, 667-718), as the posterior package computes them
# one quantity at a time. A run that stops when its targets are met checks every cell
# mean besides the summary's parameters (hundreds of quantities) after each stretch, so
# the ranks, autocovariances (by FFT) and Geyer's truncation are taken over all
# quantities together.

#' R-hat, bulk ESS and tail ESS of every quantity of a draws cube
#'
#' @param cube A numeric array [iteration, chain, quantity].
#' @return A data frame with `variable`, `rhat`, `ess_bulk` and `ess_tail` (NA where the
#'   posterior package gives NA: constant or non-finite draws, fewer than 3 per half
#'   chain).
#' @noRd
convergence_diagnostics <- function(cube) {
  d <- dim(cube)
  names <- dimnames(cube)[[3L]] %||% as.character(seq_len(d[3L]))
  whole <- matrix(cube, ncol = d[3L])
  bad <- !matrixStats::colAlls(is.finite(whole)) | is_constant_column(whole)
  whole[, bad] <- 0
  n_rows <- nrow(whole)
  # every half chain as a block of m contiguous rows (the middle draw of an odd length
  # is left out)
  m <- d[1L] %/% 2L
  halves <- half_chain_rows(d[1L], d[2L])
  split <- function(x) x[halves, , drop = FALSE]
  folded <- abs(whole - rep(matrixStats::colMedians(whole), each = n_rows))
  q05 <- matrixStats::colQuantiles(whole, probs = 0.05, type = 7L, drop = TRUE)
  q95 <- matrixStats::colQuantiles(whole, probs = 0.95, type = 7L, drop = TRUE)
  below <- split(whole <= rep(q05, each = n_rows)) + 0
  above <- split(whole <= rep(q95, each = n_rows)) + 0
  bulk <- rank_normal(split(whole))
  rhat <- pmax(split_rhat(bulk, m), split_rhat(rank_normal(split(folded)), m))
  ess_tail <- pmin(chain_ess(below, m), chain_ess(above, m))
  # a quantile indicator that never changes carries no tail information
  ess_tail[is_constant_column(below) | is_constant_column(above)] <- NA_real_
  out <- data.frame(variable = names, rhat = rhat, ess_bulk = chain_ess(bulk, m),
                    ess_tail = ess_tail, stringsAsFactors = FALSE)
  out[bad, c("rhat", "ess_bulk", "ess_tail")] <- NA_real_
  out
}

# The rows of the first and of the second half of every chain of n draws.
half_chain_rows <- function(n, chains) {
  m <- n %/% 2L
  if (m == 0L) return(seq_len(n * chains))
  offsets <- (seq_len(chains) - 1L) * n
  c(outer(seq_len(m), offsets, `+`), outer(n - m + seq_len(m), offsets, `+`))
}

is_constant_column <- function(flat) {
  abs(matrixStats::colMaxs(flat) - matrixStats::colMins(flat)) < .Machine$double.eps
}

# Normal scores of the ranks (average ranks for ties) of every column.
rank_normal <- function(x) {
  r <- matrixStats::colRanks(x, ties.method = "average", preserveShape = TRUE)
  array(stats::qnorm((r - 3 / 8) / (nrow(x) + 1 / 4)), dim(x))
}

# The R-hat of every column of draws whose half chains are blocks of m rows, from the
# within- and between-chain variances.
split_rhat <- function(x, m) {
  if (m < 2L) return(rep(NA_real_, ncol(x)))
  n_h <- nrow(x) %/% m
  # one column per half chain and quantity
  flat <- matrix(x, m)
  within <- colMeans(matrix(matrixStats::colVars(flat), n_h))
  between <- m * matrixStats::colVars(matrix(colMeans(flat), n_h))
  sqrt((between / within + m - 1) / m)
}

# Effective sample size of every column of draws whose half chains are blocks of m rows,
# with Geyer's initial monotone sequence on the chains' averaged autocorrelations. Geyer's
# sequence of a quantity that mixes well ends after a few lags, so the autocovariances are
# summed lag by lag, only for the quantities whose sequence goes on, up to `max_pairs`
# pairs of lags; the few that go further are done by FFT over all lags, as the posterior
# package does for every quantity (the two agree to rounding).
chain_ess <- function(x, m, max_pairs = 100L) {
  n_q <- ncol(x)
  if (m < 3L) return(rep(NA_real_, n_q))
  n_c <- nrow(x) %/% m
  out <- numeric(n_q)
  # blocks of quantities, so that the transforms stay small
  block <- max(1L, floor(2e6 / (4 * m * n_c)))
  for (start in seq(1L, n_q, by = block)) {
    cols <- start:min(n_q, start + block - 1L)
    ess <- ess_by_lags(x[, cols, drop = FALSE], m, n_c, max_pairs)
    long <- which(is.na(ess))
    if (length(long)) ess[long] <- ess_block(x[, cols[long], drop = FALSE], m, n_c)
    out[cols] <- ess
  }
  out
}

# Geyer's rule (geyer_tau()) with the autocorrelations formed lag by lag in compiled code,
# only as far as each quantity's sequence goes; NA for a quantity whose sequence has not
# ended after `max_pairs` pairs of lags.
ess_by_lags <- function(x, m, n_c, max_pairs) {
  flat <- matrix(x, m)
  means <- colMeans(flat)
  centred <- flat - rep(means, each = m)
  sum_sq <- colSums(centred^2)
  # a chain's lagged sum of products to its autocovariance, scaled as the FFT route does
  scale <- ifelse(sum_sq > 0, sum_sq / m / sum_sq, 0)
  mean_var <- colMeans(matrix(sum_sq * scale, n_c)) * m / (m - 1)
  var_plus <- mean_var * (m - 1) / m
  if (n_c > 1L) var_plus <- var_plus + matrixStats::colVars(matrix(means, n_c))
  storage.mode(centred) <- "double"
  tau <- .Call(`_korvane_kor_geyer_tau_cpp`, centred, as.double(scale), as.double(mean_var),
               as.double(var_plus), as.integer(n_c), as.integer(max_pairs))$tau
  n_total <- n_c * m
  n_total / pmax(tau, 1 / log10(n_total))
}

ess_block <- function(x, m, n_c) {
  n_q <- ncol(x)
  flat <- matrix(x, m)
  means <- colMeans(flat)
  centred <- flat - rep(means, each = m)
  padded <- rbind(centred, matrix(0, 2L * stats::nextn(m) - m, ncol(flat)))
  power <- abs(stats::mvfft(padded))^2
  acov <- Re(stats::mvfft(power, inverse = TRUE))[seq_len(m), , drop = FALSE]
  variance <- colSums(centred^2) / (m - 1)
  acov <- acov / rep(acov[1L, ], each = m) * rep(variance * (m - 1) / m, each = m)
  acov[, variance == 0] <- 0
  acov_means <- rowMeans(aperm(array(acov, c(m, n_c, n_q)), c(1L, 3L, 2L)), dims = 2L)
  mean_var <- acov_means[1L, ] * m / (m - 1)
  var_plus <- mean_var * (m - 1) / m
  if (n_c > 1L) var_plus <- var_plus + matrixStats::colVars(matrix(means, n_c))
  rho <- 1 - (rep(mean_var, each = m) - acov_means) / rep(var_plus, each = m)
  rho[1L, ] <- 1
  tau <- geyer_tau(rho, m)
  ess <- n_c * m
  ess / pmax(tau, 1 / log10(ess))
}

# Geyer's initial monotone sequence estimator of the integrated autocorrelation time,
# for every column of autocorrelations rho [lag + 1, quantity]: pairs of lags are summed
# while their sums stay positive, and the sums are made non-increasing.
geyer_tau <- function(rho, m) {
  n_q <- ncol(rho)
  tau <- numeric(n_q)
  for (q in seq_len(n_q)) {
    r <- rho[, q]
    n_pairs <- m %/% 2L
    pairs <- r[2L * seq_len(n_pairs) - 1L] + r[2L * seq_len(n_pairs)]
    # the last pair the posterior package looks at: the first non-positive one after the
    # first, or the one at lag m - 5
    limit <- max(0L, ceiling((m - 5) / 2))
    if (!isTRUE(pairs[1L] > 0) || m - 5 <= 0) {
      tau[q] <- 2
      next
    }
    later <- which(!(pairs[-1L] > 0)) + 1L
    last <- min(c(later, limit + 1L, n_pairs))
    kept <- cummin(pairs[seq_len(last - 1L)])
    even <- r[2L * last - 1L]
    tail_term <- if (isTRUE(pairs[last] >= 0) || isTRUE(even > 0)) even else 0
    tau[q] <- -1 + 2 * sum(kept) + tail_term
  }
  tau
}
