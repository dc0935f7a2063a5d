# Small helpers shared by every layer.

`%||%` <- function(x, y) if (is.null(x)) y else x

centre <- function(x) x - mean(x)

# A number of bytes for a message, in SI units ("1.2 GB").
format_bytes <- function(x) {
  format(structure(x, class = "object_size"), units = "auto", standard = "SI")
}

# Label every dimension of a draws array but the first (the draws).
label_dims <- function(x, ...) {
  dimnames(x) <- c(list(NULL), list(...))
  x
}

term_labels <- function(n_terms) {
  if (n_terms > 0L) paste0("PC", seq_len(n_terms)) else character(0)
}

# Stack arrays whose first dimension counts draws (vectors count as one draw per entry)
# along that dimension, keeping the labels of the first.
stack_along_draws <- function(parts) {
  first <- parts[[1L]]
  if (is.null(dim(first))) {
    return(unlist(parts, use.names = FALSE))
  }
  flat <- do.call(rbind, lapply(parts, function(p) {
    matrix(p, nrow = dim(p)[1L], ncol = prod(dim(p)[-1L]))
  }))
  array(flat, c(nrow(flat), dim(first)[-1L]), dimnames = dimnames(first))
}
