# Posterior probabilities of superiority computed from a matrix of draws, one row per
# posterior draw and one column per genotype. Kept apart from the fit objects so that
# they can be checked on constructed draws with known answers.

# Share of the places among the best `n_best` that each genotype takes in each draw.
# Without ties this is 1 for the best `n_best` genotypes of the draw and 0 otherwise.
# Ties (genotypes that share a parameter, such as the common deviation variance of a
# Finlay-Wilkinson fit) split the places left at the cut equally, so that the shares
# of a draw always add up to `n_best` and no genotype gains from an arbitrary tie break.
best_share <- function(draws, n_best, increase = TRUE) {
  draws <- as_draws_columns(draws)
  if (n_best < 1 || n_best > ncol(draws)) {
    cli::cli_abort("{.arg n_best} must be between 1 and the number of genotypes ({ncol(draws)}).")
  }
  x <- if (increase) draws else -draws
  share <- matrix(0, nrow(x), ncol(x), dimnames = dimnames(x))
  for (i in seq_len(ncol(x))) {
    better <- rowSums(x > x[, i])
    tied <- rowSums(x == x[, i])
    share[, i] <- pmin(pmax((n_best - better) / tied, 0), 1)
  }
  share
}

prob_among_best <- function(draws, n_best, increase = TRUE) {
  colMeans(best_share(draws, n_best, increase))
}

# P(row genotype better than column genotype); a tie counts as half a win for each.
prob_pairwise <- function(draws, increase = TRUE) {
  draws <- as_draws_columns(draws)
  x <- if (increase) draws else -draws
  n_i <- ncol(x)
  out <- matrix(NA_real_, n_i, n_i, dimnames = list(colnames(x), colnames(x)))
  for (a in seq_len(n_i)) {
    for (b in seq_len(n_i)[-a]) {
      out[a, b] <- mean(x[, a] > x[, b]) + 0.5 * mean(x[, a] == x[, b])
    }
  }
  out
}

as_draws_columns <- function(draws) {
  if (!is.matrix(draws) || !is.numeric(draws) || nrow(draws) < 1L || ncol(draws) < 1L) {
    cli::cli_abort("Draws must be a numeric matrix with one row per draw and one column per genotype.")
  }
  if (anyNA(draws)) {
    cli::cli_abort("Draws contain missing values; the fit is incomplete.")
  }
  if (is.null(colnames(draws))) colnames(draws) <- paste0("G", seq_len(ncol(draws)))
  draws
}
