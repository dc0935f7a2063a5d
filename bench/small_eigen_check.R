# Accuracy and speed of the small dense eigensolver of the genotype score blocks
# (src/observed/small_eigen.cpp) against the library's (LAPACK's divide-and-conquer routine,
# which the blocks called before), on the matrices the blocks meet (7 x 7 forms N' D N + g g'
# with N an orthonormal complement basis) and on adversarial ones: tied eigenvalues, spans
# of 1e-12 ... 1e12, a multiple of the identity, 2 x 2 and 12 x 12. Run from the repository
# root (compiles bench/small_eigen_check.cpp against the package sources):
#   Rscript bench/small_eigen_check.R
# Reported per case (errors relative to max |eigenvalue|): eigenvalue error, orthogonality
# max |V'V - I|, residual max |A V - V diag(l)|, and the eigenvector difference from the
# library's under the sign convention where the eigenvalues are apart by 1e-6 or more.
script_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
Sys.setenv(PKG_CPPFLAGS = paste0("-I", normalizePath(file.path(script_dir, "..", "src"))))
suppressMessages(Rcpp::sourceCpp(file.path(script_dir, "small_eigen_check.cpp"),
                                 showOutput = FALSE))

source(file.path(script_dir, "sign_convention.R"))
block_matrix <- function(n = 10, m = 3, rank_one = TRUE) {
  C <- cbind(1, matrix(rnorm(n * (m - 1)), n))
  N <- qr.Q(qr(C), complete = TRUE)[, -(1:m)]
  A <- t(N) %*% diag(rexp(n) * 50) %*% N
  if (rank_one) { g <- t(N) %*% rnorm(n); A <- A + g %*% t(g) }
  -A * runif(1, 0.1, 10)
}
spectrum <- function(l) {
  Q <- qr.Q(qr(matrix(rnorm(length(l)^2), length(l))))
  Q %*% diag(l) %*% t(Q)
}
check <- function(name, A) {
  got <- small_eigen(A); got$values <- as.vector(got$values)
  ref <- eigen(A, symmetric = TRUE)
  l_ref <- rev(ref$values); V_ref <- convention(ref$vectors[, rev(seq_along(l_ref))])
  V <- convention(got$vectors); scale <- max(abs(l_ref))
  gaps <- diff(l_ref); apart <- c(Inf, gaps) > 1e-6 * scale & c(gaps, Inf) > 1e-6 * scale
  data.frame(case = name, n = nrow(A), ok = got$ok,
             eigenvalues = max(abs(got$values - l_ref)) / scale,
             orthogonality = max(abs(crossprod(V) - diag(nrow(A)))),
             residual = max(abs(A %*% V - V %*% diag(got$values, nrow(A)))) / scale,
             vectors = if (any(apart)) max(abs(V[, apart] - V_ref[, apart])) else NA)
}
set.seed(7)
cases <- list(
  "block law, 7 x 7" = block_matrix(),
  "block law, no rank-one part" = block_matrix(rank_one = FALSE),
  "block law, 8 x 8" = block_matrix(11, 3),
  "tied in pairs" = spectrum(rep(c(-3, 1, 4), c(2, 2, 3))),
  "1e-12 ... 1e12" = spectrum(10^seq(-12, 12, length.out = 7)),
  "multiple of I" = diag(-2.5, 7),
  "2 x 2" = block_matrix(4, 2, FALSE),
  "12 x 12" = block_matrix(16, 4)
)
print(do.call(rbind, Map(check, names(cases), cases)), row.names = FALSE, digits = 2)

blocks <- replicate(300, block_matrix(), simplify = FALSE)
worst <- max(sapply(blocks, function(A) check("", A)$vectors), na.rm = TRUE)
cat(sprintf("\n300 block-law matrices: largest eigenvector difference from the library %.1e\n",
            worst))
tm <- small_eigen_time(blocks, 200L)
cat(sprintf("CPU seconds per 7 x 7 decomposition: this solver %.2e, library %.2e, ratio %.1f\n",
            tm[["own"]], tm[["library"]], tm[["library"]] / tm[["own"]]))
