# The first implementations of the decisions' per-draw computations, a loop over the
# genotypes or their pairs and R's rank() draw by draw: the oracles of the vectorised ones.

oracle_best_share <- function(x, n_best, increase = TRUE) {
  if (!increase) x <- -x
  share <- matrix(0, nrow(x), ncol(x), dimnames = dimnames(x))
  for (i in seq_len(ncol(x))) {
    better <- rowSums(x > x[, i])
    tied <- rowSums(x == x[, i])
    share[, i] <- pmin(pmax((n_best - better) / tied, 0), 1)
  }
  share
}

oracle_prob_pairwise <- function(x, increase = TRUE) {
  if (!increase) x <- -x
  out <- matrix(NA_real_, ncol(x), ncol(x), dimnames = list(colnames(x), colnames(x)))
  for (a in seq_len(ncol(x))) {
    for (b in seq_len(ncol(x))[-a]) {
      out[a, b] <- mean(x[, a] > x[, b]) + 0.5 * mean(x[, a] == x[, b])
    }
  }
  out
}

oracle_row_ranks <- function(x, ties) {
  out <- t(apply(x, 1L, rank, ties.method = ties))
  dim(out) <- dim(x)
  out
}
