# The empty cells of the table of cell means, imputed for the classical start.

# Tables with at least this many cells take each imputation round's terms from a truncated
# SVD warm-started at the previous round's; smaller ones take R's full svd() every round.
# A full SVD costs O(I J min(I, J)) and on a sparse trial the imputation runs its 500 rounds
# twice (it drifts slowly along directions the observed cells do not pin down): with a full
# SVD per round the start of a 211 x 103 trial with 16 % of the cells observed takes about
# 6 s (6 ms a round) and that of a 235 x 164 one with 5 % about 15 s, for every fit of a
# cross-validation; the warm-started round costs O(I J Q) (1 and 2 ms there). Small trials
# take the full SVD: it is cheap there and its terms are exact.
impute_warm_cells <- 10000

# The table of cell means with its empty cells imputed by the fit of the (shrunken) model,
# iterated to convergence (EM for a least-squares fit with missing cells).
impute_least_squares <- function(y, missing, n_terms, effects, shrink, scale,
                                 warm = length(y) >= impute_warm_cells) {
  if (!any(missing)) return(y)
  missing <- which(missing)
  y[missing] <- mean(y, na.rm = TRUE)
  warm <- warm && n_terms > 0L
  basis <- NULL
  for (step in seq_len(500L)) {
    if (warm) {
      round <- ammi_round_warm(y, n_terms, effects, shrink, basis)
      basis <- round$basis
      fitted <- round$fitted
    } else {
      fitted <- ammi_least_squares(y, n_terms, effects, shrink)$fitted
    }
    change <- max(abs(fitted[missing] - y[missing]))
    y[missing] <- fitted[missing]
    if (change < 1e-8 * scale) break
  }
  y
}

# One imputation round's least-squares fit by two steps of block power (subspace) iteration
# from `basis`, the previous round's leading right singular vectors, each followed by the
# Rayleigh-Ritz step (Golub and Van Loan, Matrix Computations, 4th ed., sec. 8.2.4, 10.3):
# with L an orthonormal basis of X B, X is approximated by L L' X, whose SVD comes from the
# small J x k matrix X' L. A few more columns than terms make the leading ones converge at
# the rate sigma_(k+1) / sigma_Q. The rounds move the table little, so two steps per round
# track the leading terms (at 1,000 x 100 with 5 % observed, 500 rounds reach the same
# residual on the observed cells as the full SVD's rounds; one step lagged), and at the
# imputation's fixed point the subspace is that of the full SVD. Without a basis (the first
# round) it comes from a full SVD.
ammi_round_warm <- function(y, n_terms, effects, shrink, basis) {
  mu <- mean(y)
  tau <- if (effects) rowMeans(y) - mu else numeric(nrow(y))
  delta <- colMeans(y) - mu
  main <- outer(mu + tau, delta, `+`)
  interaction <- y - main
  n_k <- min(n_terms + 4L, dim(y))
  if (is.null(basis)) basis <- start_svd(interaction, nu = 0L, nv = n_k)$v
  for (power_step in 1:2) {
    left <- qr.Q(qr(interaction %*% basis))
    small <- start_svd(crossprod(interaction, left))
    basis <- small$u
  }
  q <- seq_len(n_terms)
  lambda <- sqrt(pmax(small$d[q]^2 - shrink^2, 0))
  alpha <- left %*% small$v[, q, drop = FALSE]
  list(fitted = main + alpha %*% (lambda * t(basis[, q, drop = FALSE])), basis = basis)
}
