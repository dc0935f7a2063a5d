# The package's sign convention for eigenvectors (src/scores/complement_eigen.h), applied in
# R to the columns of V: the sign that makes sum_i i v_i positive, or, where that sum is
# within rounding of 0, the sign that makes the largest entry positive. Sourced by the
# eigensolver checks.
convention <- function(V) {
  g <- seq_len(nrow(V)); tol <- 1e-8 * sqrt(sum(g^2))
  for (i in seq_len(ncol(V))) {
    s <- sum(g * V[, i])
    sg <- if (abs(s) > tol) sign(s) else if (V[which.max(abs(V[, i])), i] < 0) -1 else 1
    V[, i] <- sg * V[, i]
  }
  V
}
