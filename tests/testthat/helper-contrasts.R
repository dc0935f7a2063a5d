# Orthonormal sum-to-zero (Helmert-type) contrasts of order n, (n - 1) x n, written from
# their definition: row i holds d / a in column i and -1 / a after it, d = n - i,
# a = sqrt(d (d + 1)). The test oracles and the calibration study share this one copy.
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
