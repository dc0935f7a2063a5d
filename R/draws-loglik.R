# The log-likelihood of every plot under every kept draw, summarised over the draws as WAIC
# reads it: its log-sum-exp, mean and sum of squared deviations. A sampler can accumulate
# these at every kept iteration (pointwise = TRUE), at a cost per iteration that grows with
# the number of plots, two to three times the iteration itself at breeding scale. Formed
# once after the run from the stored draws they cost a few per cent of it: a block of draws
# at a time in R (each draw's cell means as a product of two small factor matrices), the
# plots a tile at a time in compiled code (src/draws/loglik_fold.cpp), so that no draws x
# plots values are ever held.

# Draws per pass of the compiled fold: blocks of a multiple of it give the same summaries to
# the last bit, whatever the block size.
loglik_pass_draws <- 64L

# A fit completed with its per-plot summaries: those its sampler accumulated, else those of
# its kept draws when it kept what they need (else none: waic() then names what is missing).
settle_pointwise <- function(fit) {
  if (!is.null(fit$ends$pointwise) || !keeps_cell_means(fit) || has_cell_effects(fit)) {
    return(fit)
  }
  fit["pointwise"] <- list(pointwise_from_draws(fit))
  fit
}

# Whether a fit (or a list with the `keep` of fits to come, classed as they will be) keeps
# the draws its cell means, and so its per-plot summaries, are formed from.
keeps_cell_means <- function(fit) all(is_kept(law_groups(fit, "means"), fit))

# An AMMI fit with cell effects stores no r_ij: its plots' log-likelihoods cannot be formed
# from its draws.
has_cell_effects <- function(fit) "cell" %in% fit$random_effects

#' Per-plot summaries of the log-likelihood over the kept draws of every chain
#'
#' The summaries a sampler accumulates with `pointwise = TRUE` (data units), formed from
#' the stored draws: the same to rounding.
#' @return list(lse, lmean, lm2, n), one entry per plot in the order of the data.
#' @noRd
pointwise_from_draws <- function(fit) {
  if (has_cell_effects(fit)) {
    cli::cli_abort(c("WAIC of a fit with cell effects needs the summaries its sampler \\
                      accumulates, and this fit has none.",
                     "i" = "Fit it again with {.code pointwise = TRUE}."),
                   call = korvane_frame())
  }
  require_kept(fit, law_groups(fit, "means"),
               needs = "WAIC of a fit made without `pointwise = TRUE`")
  data <- fit$data
  u <- fit_units(fit)
  plots <- plots_by_cell(data)
  z <- (data$y_obs[plots$order] - u$centre) / u$scale
  summaries <- matrix(c(-Inf, 0, 0, 0), length(z), 4L, byrow = TRUE)
  n <- 0L
  for (rows in loglik_blocks(fit, plots$cells + 1L)) {
    factors <- loglik_factors(fit, rows, plots$cells + 1L)
    summaries <- kor_loglik_fold(factors, plots$cells, z, plots$at, summaries, n)
    n <- n + length(rows)
  }
  acc <- list(lse = numeric(length(z)), lmean = numeric(length(z)), lm2 = numeric(length(z)),
              n = n)
  acc$lse[plots$order] <- summaries[, 1L] + log(summaries[, 2L])
  acc$lmean[plots$order] <- summaries[, 3L]
  acc$lm2[plots$order] <- summaries[, 4L]
  convert_pointwise(acc, u, "data")
}

# The plots in the order the compiled fold takes them (`order`), grouped by cell, the cells
# (0-based, `cells`) ordered along the larger of the two dimensions last, so that a tile of
# plots spans few levels of it and all of the other; `at`: each plot's position in `cells`.
plots_by_cell <- function(data) {
  n_i <- length(data$genotypes)
  n_j <- length(data$environments)
  cell <- data$y_cell
  key <- if (n_i >= n_j) (cell %% n_i) * n_j + cell %/% n_i else cell
  order <- order(key)
  sorted <- cell[order]
  cells <- sorted[c(TRUE, diff(sorted) != 0L)]
  list(order = order, cells = cells, at = cumsum(c(0L, diff(sorted) != 0L)))
}

# Blocks of the stacked draws, each within one chain (its values are then read without
# stacking chains), whose factors stay within options(korvane.block_bytes): per draw, its
# factors and the stored values and temporaries they are made from.
loglik_blocks <- function(fit, cells) {
  if (n_draws(fit) == 0L) return(list())
  each <- 3 * 8 * sum(lengths(loglik_factors(fit, 1L, cells)))
  size <- max(1, floor(getOption("korvane.block_bytes", 2^28) / each))
  if (size >= loglik_pass_draws) size <- size - size %% loglik_pass_draws
  kept <- lengths(lapply(fit$draws, `[[`, "mu"))
  first <- cumsum(c(0L, kept))
  unlist(lapply(seq_along(kept), function(k) {
    lapply(split(seq_len(kept[k]), ceiling(seq_len(kept[k]) / size)), `+`, first[k])
  }), recursive = FALSE, use.names = FALSE)
}

#' The factors of the cell means of some draws, in the routine's units
#'
#' Draw s has the cell means F(i, j) = row_add[s, i] + col_add[s, j] + sum over q of
#' sizes[s, q] * row_terms[s, i + I q] * col_terms[s, j + J q], plus `cell_shift[s, c]` in
#' the observed cell `cells[c]` when it has columns.
#' @param rows Stacked draws; `cells` the observed cells (1-based linear indices).
#' @return A list of matrices with one row per draw, and `variance` (one column per
#'   environment, or one).
#' @noRd
loglik_factors <- function(fit, rows, cells) UseMethod("loglik_factors")

#' @exportS3Method
loglik_factors.korvane_ammi <- function(fit, rows, cells) {
  v <- model_draws(fit, c("mu", "sigma2", "tau", "delta", "lambda", "alpha", "gamma"), rows)
  list(row_add = v$tau, col_add = as.vector(v$mu) + v$delta, row_terms = v$alpha,
       sizes = v$lambda, col_terms = v$gamma, cell_shift = matrix(0, length(rows), 0L),
       variance = matrix(v$sigma2, length(rows)))
}

#' @exportS3Method
loglik_factors.korvane_stability <- function(fit, rows, cells) {
  v <- model_draws(fit, c("mu", "sigma2", "g", "h", "b"), rows)
  list(row_add = v$g, col_add = as.vector(v$mu) + v$h, row_terms = v$b,
       sizes = matrix(1, length(rows), 1L), col_terms = v$h,
       cell_shift = model_draws(fit, "d", rows, cells)$d,
       variance = matrix(v$sigma2, length(rows)))
}

# Stored quantities of some draws as [draws, values] matrices (`cols`: chosen values, as
# draw_columns() takes them), converted to the routine's units.
model_draws <- function(fit, names, rows, cols = NULL) {
  draws <- lapply(stats::setNames(names, names), function(name) {
    draw_columns(fit, name, cols, rows)
  })
  convert_quantities(draws, fit, "model")
}

# Thin call of the compiled fold; only fixes the argument order.
kor_loglik_fold <- function(factors, cells, y, obs_cell, summaries, n_before) {
  factors <- lapply(factors, function(x) {
    storage.mode(x) <- "double"
    x
  })
  .Call(`_korvane_kor_loglik_fold_cpp`, factors, cells, y, obs_cell, summaries,
        as.numeric(n_before))$summaries
}
