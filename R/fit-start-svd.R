# The singular value decomposition of the classical start, made to survive the tables an
# imputation of a very sparse trial produces. R's svd() calls LAPACK's dgesdd, whose
# divide-and-conquer step can fail to converge on such a table ("error code 1"). The
# transpose goes through another reduction to bidiagonal form and usually passes; the
# eigendecomposition of the smaller cross-product (dsyevr) needs no SVD at all. Squaring
# the table loses the singular values below about 1e-8 of the largest, far below any term
# a start keeps, and a column of such a value comes out degenerate, which
# orthonormal_scores() replaces.
start_svd <- function(x, nu = min(dim(x)), nv = min(dim(x))) {
  tryCatch(lapack_svd(x, nu, nv), error = function(e) {
    tryCatch(swap_svd(lapack_svd(t(x), nv, nu)),
             error = function(e2) cross_product_svd(x, nu, nv, e))
  })
}

# R's own path, a binding of its own so that its failure can be simulated.
lapack_svd <- function(x, nu, nv) svd(x, nu = nu, nv = nv)

swap_svd <- function(s) list(d = s$d, u = s$v, v = s$u)

cross_product_svd <- function(x, nu, nv, error) {
  if (!all(is.finite(x))) {
    cli::cli_abort(c("The classical starting values could not be computed: the table of \\
                      cell means has values that are not finite.",
                     "i" = "Check the response for extreme values, or give fewer \\
                            {.arg n_terms}."), parent = error, call = korvane_frame())
  }
  if (nrow(x) < ncol(x)) return(swap_svd(cross_product_svd(t(x), nv, nu, error)))
  e <- eigen(crossprod(x), symmetric = TRUE)
  d <- sqrt(pmax(e$values, 0))
  u <- x %*% e$vectors %*% diag(1 / pmax(d, d[1L] * 1e-12, .Machine$double.xmin),
                                nrow = length(d))
  list(d = d, u = u[, seq_len(nu), drop = FALSE], v = e$vectors[, seq_len(nv), drop = FALSE])
}
