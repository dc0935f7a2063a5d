# Draw accessors shared by the summaries, the predictions and the plotting and decision
# layer. Every accessor stacks the kept draws of all chains, chain 1 first, so the first
# dimension is S = chains x kept draws per chain, and labels every genotype and environment
# dimension with the data's own names.

# Stack the per-chain copies of one stored quantity along the draw dimension.
stack_draws <- function(fit, name) {
  require_kept(fit, name, variables = TRUE)
  stack_along_draws(lapply(fit$draws, `[[`, name))
}

# The number of draws of a fit, over all its chains.
n_draws <- function(fit) sum(lengths(lapply(fit$draws, `[[`, "mu")))

fit_labels <- function(fit) {
  list(genotypes = fit$data$genotypes, environments = fit$data$environments)
}

#' Chosen values of one stored quantity, for chosen stacked draws
#'
#' Reads the values straight from every chain's store, so that a few cells of a large
#' quantity (the deviations of a stability fit) cost no copy of the whole.
#' @param cols Indices into the quantity's values of one draw (column-major over its
#'   trailing dimensions), repeats allowed; NULL for all of them.
#' @param rows Increasing indices into the draws stacked over the chains; NULL for all.
#' @return A matrix [draws, columns] without labels.
#' @noRd
draw_columns <- function(fit, name, cols = NULL, rows = NULL) {
  require_kept(fit, name, variables = TRUE)
  offset <- 0L
  parts <- lapply(fit$draws, function(chain) {
    x <- chain[[name]]
    n_k <- if (is.null(dim(x))) length(x) else dim(x)[1L]
    mine <- if (is.null(rows)) seq_len(n_k) else rows[rows > offset & rows <= offset + n_k] -
      offset
    offset <<- offset + n_k
    cols <- cols %||% seq_len(if (is.null(dim(x))) 1L else prod(dim(x)[-1L]))
    chain_columns(x, mine, cols)
  })
  do.call(rbind, parts)
}

# Rows and (flattened) columns of one chain's store, through R's own subsetting: a
# vector, a matrix, or an array of three dimensions taken one slice of its last at a time.
chain_columns <- function(x, rows, cols) {
  d <- dim(x)
  if (length(d) < 2L) return(matrix(x[rows], length(rows), length(cols)))
  if (length(d) == 2L) return(unname(x[rows, cols, drop = FALSE]))
  inner <- (cols - 1L) %% d[2L] + 1L
  slice <- (cols - 1L) %/% d[2L] + 1L
  out <- matrix(0, length(rows), length(cols))
  for (k in unique(slice)) {
    at <- which(slice == k)
    out[, at] <- x[rows, inner[at], k]
  }
  out
}

#' Posterior draws of chosen cell means
#'
#' The one computation of cell means from the stored draws; callers that need many cells
#' of a large trial take them in blocks (`cell_blocks()`, `draw_blocks()`), each value
#' being computed the same way whatever the block.
#' @param cells 1-based linear cell indices (genotype fastest).
#' @param rows Stacked draws (NULL: all).
#' @param line For stability fits: the point on the genotype's regression line, without
#'   the deviation of an observed cell.
#' @return A matrix [draws, cells].
#' @noRd
cell_draws <- function(fit, cells, rows = NULL, line = FALSE) UseMethod("cell_draws")

#' @exportS3Method
cell_draws.korvane_ammi <- function(fit, cells, rows = NULL, line = FALSE) {
  require_kept(fit, law_groups(fit, "means"), needs = "Forming the cell means")
  n_i <- length(fit$data$genotypes)
  n_j <- length(fit$data$environments)
  at <- cell_coords(cells, n_i)
  # each genotype's and environment's draws are read once, then spread over its cells
  by_gen <- part_columns(fit, c(tau = FALSE, alpha = TRUE), at$gen, n_i, rows)
  by_env <- part_columns(fit, c(delta = FALSE, gamma = TRUE), at$env, n_j, rows)
  out <- as.vector(draw_columns(fit, "mu", rows = rows)) + by_gen$tau() + by_env$delta()
  for (q in seq_len(fit$n_terms)) {
    size <- as.vector(draw_columns(fit, "lambda", q, rows))
    out <- out + by_gen$alpha(q) * (size * by_env$gamma(q))
  }
  out
}

# The draws of quantities indexed by genotype (or environment), and by term where `by_term`
# (a logical named by quantity) says so, for the levels `at` of `n` (repeats allowed): read
# for each distinct level once, and returned by functions of the term giving the [draws,
# length(at)] matrix. A fit without terms reads none of the quantities by term.
part_columns <- function(fit, by_term, at, n, rows) {
  levels <- unique(at)
  where <- match(at, levels)
  by_term <- by_term[!by_term | fit$n_terms > 0L]
  lapply(stats::setNames(names(by_term), names(by_term)), function(name) {
    terms <- if (by_term[[name]]) seq_len(fit$n_terms) else 1L
    read <- draw_columns(fit, name, rep(levels, length(terms)) +
                           rep((terms - 1L) * n, each = length(levels)), rows)
    function(q = 1L) read[, where + (q - 1L) * length(levels), drop = FALSE]
  })
}

# The deviation d_ij is part of an observed cell's mean; a cell without plots lies on its
# genotype's regression line.
#' @exportS3Method
cell_draws.korvane_stability <- function(fit, cells, rows = NULL, line = FALSE) {
  require_kept(fit, law_groups(fit, if (line) "law" else "means"),
               needs = "Forming the cell means")
  at <- cell_coords(cells, length(fit$data$genotypes))
  out <- as.vector(draw_columns(fit, "mu", rows = rows)) +
    draw_columns(fit, "g", at$gen, rows) +
    (1 + draw_columns(fit, "b", at$gen, rows)) * draw_columns(fit, "h", at$env, rows)
  observed <- which(fit$data$cell_n[cells] > 0)
  if (!line && length(observed)) {
    out[, observed] <- out[, observed, drop = FALSE] +
      draw_columns(fit, "d", cells[observed], rows)
  }
  out
}

#' Posterior draws of every cell mean
#'
#' @param fit A `korvane_ammi` or `korvane_stability` fit.
#' @return A numeric array `[S, I, J]` of model cell means, labelled by genotype and
#'   environment. Its size grows with draws x cells: methods that may meet a large trial
#'   take the cells or the draws in blocks instead.
#' @keywords internal
#' @noRd
cell_mean_draws <- function(fit) {
  lab <- fit_labels(fit)
  n_i <- length(lab$genotypes)
  n_j <- length(lab$environments)
  out <- cell_draws(fit, seq_len(n_i * n_j))
  array(out, c(nrow(out), n_i, n_j), dimnames = list(NULL, lab$genotypes, lab$environments))
}

# Blocks of indices 1..n such that `bytes_each` bytes per index stay within
# `options(korvane.block_bytes)` (by default 256 MB) per block, and within `cap`: methods
# at the scale of a breeding programme form the cell means of some cells, or of some draws,
# at a time.
index_blocks <- function(n, bytes_each, cap = Inf) {
  limit <- min(getOption("korvane.block_bytes", 2^28), cap)
  size <- max(1, floor(limit / max(bytes_each, 1)))
  if (n == 0L) return(list())
  unname(split(seq_len(n), ceiling(seq_len(n) / size)))
}

# Arithmetic on vectors of a few megabytes is many times faster in R than on vectors of
# hundreds: the larger ones come from the system page by page and fill the collector. The
# methods that pass over every cell of every draw take them in blocks of this size.
fast_block_bytes <- 2^23

# Cells in blocks (each cell's draws and a few temporaries of their size), and draws in
# blocks (every cell of a draw).
cell_blocks <- function(fit, cells) {
  lapply(index_blocks(length(cells), 48 * n_draws(fit)), function(k) cells[k])
}

draw_blocks <- function(fit) {
  index_blocks(n_draws(fit), 48 * length(fit$data$cell_n), fast_block_bytes)
}

# f(cells) of the [draws, genotypes] cell means of every environment, a block of draws at
# a time; one list per environment of the results of its blocks, in the order of the draws.
per_environment <- function(fit, f) {
  n_i <- length(fit$data$genotypes)
  blocks <- index_blocks(n_draws(fit), 48 * n_i, fast_block_bytes)
  lapply(seq_along(fit$data$environments), function(j) {
    cells <- (j - 1L) * n_i + seq_len(n_i)
    lapply(blocks, function(rows) f(cell_draws(fit, cells, rows)))
  })
}

# The means over environments (`margin = 2`, per genotype) or over genotypes (3) of the
# cell means of every draw, a block of draws at a time; `each_block`, if given, is called
# with every block's [draws, cells] cell means as well (a caller that needs them for more
# than the means forms them once).
margin_mean_draws <- function(fit, margin, each_block = NULL) {
  n_i <- length(fit$data$genotypes)
  n_j <- length(fit$data$environments)
  cells <- seq_len(n_i * n_j)
  parts <- lapply(draw_blocks(fit), function(rows) {
    cm <- cell_draws(fit, cells, rows)
    if (!is.null(each_block)) each_block(cm)
    cm <- array(cm, c(length(rows), n_i, n_j))
    if (margin == 3L) cm <- aperm(cm, c(1L, 3L, 2L))
    matrix(rowMeans(cm, dims = 2L), nrow = length(rows))
  })
  if (length(parts) == 0L) return(matrix(0, 0L, if (margin == 2L) n_i else n_j))
  do.call(rbind, parts)
}

#' @noRd
genotype_mean_draws <- function(fit) {
  label_dims(margin_mean_draws(fit, 2L), fit$data$genotypes)
}

#' @noRd
environment_mean_draws <- function(fit) {
  label_dims(margin_mean_draws(fit, 3L), fit$data$environments)
}

#' @noRd
term_draws <- function(fit, parts = c("lambda", "alpha", "gamma")) {
  check_fit(fit, "ammi")
  require_kept(fit, parts, variables = TRUE, needs = "This view of the terms")
  lab <- fit_labels(fit)
  n_q <- fit$n_terms
  pcs <- term_labels(n_q)
  n_s <- n_draws(fit)
  out <- list(
    lambda = function() label_dims(matrix(stack_draws(fit, "lambda"), n_s, n_q), pcs),
    alpha = function() label_dims(array(stack_draws(fit, "alpha"),
                                        c(n_s, length(lab$genotypes), n_q)),
                                  lab$genotypes, pcs),
    gamma = function() label_dims(array(stack_draws(fit, "gamma"),
                                        c(n_s, length(lab$environments), n_q)),
                                  lab$environments, pcs))
  lapply(out[parts], function(f) f())
}

#' @noRd
main_effect_draws <- function(fit) {
  lab <- fit_labels(fit)
  mu <- stack_draws(fit, "mu")
  n_s <- length(mu)
  effects <- family_info(fit_family(fit))
  list(
    mu = mu,
    genotype = label_dims(matrix(stack_draws(fit, effects$genotype), n_s,
                                 length(lab$genotypes)), lab$genotypes),
    environment = label_dims(matrix(stack_draws(fit, effects$environment), n_s,
                                    length(lab$environments)), lab$environments)
  )
}

#' @noRd
stability_draws <- function(fit) {
  check_fit(fit, "stability")
  genotypes <- fit$data$genotypes
  n_i <- length(genotypes)
  sigma2 <- stack_draws(fit, "sigma2")
  n_s <- length(sigma2)
  sd2 <- matrix(stack_draws(fit, "sd2"), nrow = n_s)
  if (ncol(sd2) == 1L) sd2 <- sd2[, rep(1L, n_i), drop = FALSE]
  list(
    slope = label_dims(1 + matrix(stack_draws(fit, "b"), n_s, n_i), genotypes),
    sd2 = label_dims(sd2, genotypes),
    sigma2 = sigma2
  )
}

# The error variance draws: a vector, or a draws x environments matrix when every
# environment has its own.
#' @noRd
sigma2_draws <- function(fit) {
  stack_draws(fit, "sigma2")
}

# Which cells of the trial have plots (genotype x environment, labelled), and in how many
# environments each genotype was grown: a ranking means little for a genotype seen in few.
#' @noRd
tested_cells <- function(fit) {
  out <- fit$data$cell_n > 0
  dimnames(out) <- list(fit$data$genotypes, fit$data$environments)
  out
}

#' @noRd
n_tested <- function(fit) rowSums(tested_cells(fit))

# The draws `rows` of one stored quantity.
slice_draws <- function(x, rows) {
  if (is.null(dim(x))) return(x[rows])
  d <- dim(x)
  array(matrix(x, d[1L])[rows, , drop = FALSE], c(length(rows), d[-1L]),
        dimnames = dimnames(x))
}
