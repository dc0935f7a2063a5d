# Accuracy and speed of the structured eigensolver of the per-environment Bingham step
# (src/scores/complement_eigen.h) against R's dense eigen(), on adversarial weights. Run from
# the repository root (compiles bench/eigen_check.cpp against the package sources):
#   Rscript bench/eigen_check.R
# Reported per case: the largest eigenvalue error relative to max |d|, the orthogonality
# max |V'V - I|, the constraint residual max |U'V|, the residual max ||P D v - t v|| / max|d|
# (P the projector on the complement), and whether the signs agree with eigen() under the
# same convention.
script_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
Sys.setenv(PKG_CPPFLAGS = paste0("-I", normalizePath(file.path(script_dir, "..", "src"))))
suppressMessages(Rcpp::sourceCpp(file.path(script_dir, "eigen_check.cpp"), showOutput = FALSE))

complement <- function(U) {
  q <- qr.Q(qr(U), complete = TRUE)
  q[, -seq_len(qr(U)$rank), drop = FALSE]
}
source(file.path(script_dir, "sign_convention.R"))
check <- function(name, d, U) {
  s <- structured_eigen(d, U)
  if (!s$ok) return(data.frame(case = name, ok = FALSE))
  B <- complement(U)
  e <- eigen(crossprod(B, d * B), symmetric = TRUE)
  ref <- rev(e$values)
  V <- s$vectors
  Uo <- qr.Q(qr(U))
  P <- diag(length(d)) - tcrossprod(Uo)
  resid <- max(apply(P %*% (d * V) - sweep(V, 2, s$values, "*"), 2, function(x) sqrt(sum(x^2))))
  scale <- max(abs(d))
  # Signs can be compared only where eigen()'s vectors are accurate: well separated values.
  Vd <- convention(B %*% e$vectors[, rev(seq_along(ref))])
  gap <- diff(ref); sep <- pmin(c(Inf, gap), c(gap, Inf)) > 1e-3 * scale
  data.frame(case = name, n = length(d), c = ncol(U),
             eigenvalues = max(abs(s$values - ref)) / scale,
             orthogonality = max(abs(crossprod(V) - diag(ncol(V)))),
             constraints = max(abs(crossprod(Uo, V))),
             residual = resid / scale,
             signs_agree = all(colSums(V[, sep, drop = FALSE] * Vd[, sep, drop = FALSE]) > 0))
}

set.seed(1)
centred <- function(n, q) cbind(1, qr.Q(qr(cbind(1, matrix(rnorm(n * q), n))))[, 1 + seq_len(q)])
cases <- list()
for (n in c(55, 200)) {
  U <- centred(n, 3)
  cases[[length(cases) + 1]] <- list(paste("all equal, n =", n), rep(-2, n), U)
  cases[[length(cases) + 1]] <- list(paste("1e-6 ... 1e6, n =", n), -10^runif(n, -6, 6), U)
  cases[[length(cases) + 1]] <- list(paste("tied in pairs, n =", n), -rep(rexp(n %/% 2 + 1), each = 2)[seq_len(n)], U)
  Ut <- U; Ut[sample(n, n %/% 3), 2] <- 10^-runif(n %/% 3, 14, 18)
  Ut[, 2] <- Ut[, 2] - mean(Ut[, 2])
  cases[[length(cases) + 1]] <- list(paste("components down to 1e-18, n =", n), -rexp(n), Ut)
  Uz <- cbind(c(rnorm(n %/% 2), 10^-runif(n - n %/% 2, 14, 18)))
  cases[[length(cases) + 1]] <- list(paste("one constraint, tiny entries, n =", n), -rexp(n), Uz)
}
options(width = 200)
res <- do.call(rbind, lapply(cases, function(cs) check(cs[[1]], cs[[2]], cs[[3]])))
print(res, digits = 2, row.names = FALSE)

cat("\nCPU seconds per decomposition (with two V' x and one V y products)\n")
for (sz in list(c(55, 4), c(400, 3), c(1000, 1))) {
  n <- sz[1]; cq <- sz[2]
  U <- if (cq == 1) matrix(1, n, 1) else centred(n, cq - 1)
  d <- -rexp(n)
  t <- time_eigen(d, U, complement(U), if (n > 500) 3L else 20L)
  cat(sprintf("  n = %4d, %d constraints: structured %.2e, dense %.2e, ratio %.1f\n",
              n, cq, t[["structured"]], t[["dense"]], t[["dense"]] / t[["structured"]]))
}
