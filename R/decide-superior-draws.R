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
  # Against the value at the cut of each draw (its n_best-th largest): a value above it
  # takes a whole place, one below none, and the values equal to it share the places the
  # values above leave. One pass of selection per draw instead of a ranking.
  cut <- matrixStats::rowOrderStats(x, which = ncol(x) - n_best + 1L)
  above <- x > cut
  at <- x == cut
  share <- above + at * ((n_best - rowSums(above)) / rowSums(at))
  dimnames(share) <- dimnames(x)
  share
}

# The shares of best_share() within each environment, summed over the draws of a block of
# cell means ([draws, genotypes x environments], genotype fastest): a genotype x environment
# matrix. Compiled: one selection per draw and environment without R's per-call costs.
kor_best_shares <- function(cells, n_genotypes, n_best, increase) {
  storage.mode(cells) <- "double"
  .Call(`_korvane_kor_best_shares_cpp`, cells, as.integer(n_genotypes), as.integer(n_best),
        increase)$sums
}

prob_among_best <- function(draws, n_best, increase = TRUE) {
  colMeans(best_share(draws, n_best, increase))
}

# P(row genotype better than column genotype); a tie counts as half a win for each.
prob_pairwise <- function(draws, increase = TRUE) {
  draws <- as_draws_columns(draws)
  x <- if (increase) draws else -draws
  n_i <- ncol(x)
  wins <- matrix(0, n_i, n_i)
  # a few megabytes of draws at a time: every genotype against all the others at once
  for (rows in index_blocks(nrow(x), 16 * n_i, fast_block_bytes)) {
    part <- x[rows, , drop = FALSE]
    for (a in seq_len(n_i)) {
      wins[a, ] <- wins[a, ] + colSums(part[, a] > part) + 0.5 * colSums(part[, a] == part)
    }
  }
  out <- wins / nrow(x)
  diag(out) <- NA_real_
  dimnames(out) <- list(colnames(x), colnames(x))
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
