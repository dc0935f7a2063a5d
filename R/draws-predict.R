# Cell means: posterior means for the whole table, and draws with credible intervals for
# any genotype-environment pair of the trial's labels.

#' Fitted and predicted cell means, and prediction intervals, of a korvane fit
#'
#' `fitted()` gives the posterior mean of the model mean of every genotype-environment
#' cell. `predict()` gives, for the pairs in `newdata`, the posterior mean, standard
#' deviation and quantiles of either the cell mean (`interval = "mean"`, a credible
#' interval) or of the mean of `n_plots` new plots of that cell (`interval =
#' "prediction"`, a predictive interval that adds the environment's plot error variance,
#' divided by `n_plots`), also for pairs absent from the trial.
#'
#' For stability fits the cell mean of an observed cell includes its deviation d_ij from
#' the genotype's regression line. A pair without data has a deviation too, unknown but
#' not zero: it comes from its posterior predictive law N(0, sd2_i) given each draw of the
#' deviation variance, so its intervals are wider than those of the point on the line
#' (which `fitted()` reports as its mean).
#'
#' The quantiles are those of the posterior (predictive) distribution itself: the
#' equal-weight mixture, over the stored draws, of each draw's normal law, found by a
#' root search on its distribution function, so they carry no extra simulation noise.
#'
#' @param object A fit from [fit_ammi()] or [fit_stability()].
#' @param newdata A data frame with the fit's genotype and environment columns (other
#'   columns are ignored), or `NULL` for every cell of the trial's table.
#' @param interval `"mean"` (the default) for the cell mean, `"prediction"` for new plots.
#' @param probs Levels of the central intervals reported (default 0.9): numbers in
#'   (0, 1). Each level adds the two quantiles that bound its interval, `q5` and `q95`
#'   for 0.9. Quantile pairs such as `c(0.05, 0.95)` are refused with the level they
#'   bound (0.9), since a 5% and a 95% interval together are hardly ever meant.
#' @param n_plots With `interval = "prediction"`, the number of new plots whose mean is
#'   predicted (default 1, a single plot).
#' @param ... Not used; any argument given here is an error.
#' @return `fitted()`: a genotype x environment matrix. `predict()`: a data frame with the
#'   genotype and environment columns, `mean`, `sd` and the quantiles bounding the
#'   intervals in increasing order (named by their probability: `q5`, `q95`; with
#'   `probs = c(0.5, 0.9)` `q5`, `q25`, `q75`, `q95`).
#' @seealso [cv_check()] for the coverage of these intervals on held-out cells.
#' @examples
#' set.seed(2)
#' trial <- expand.grid(site = paste0("S", 1:4), line = paste0("L", 1:4))
#' trial$yield <- 6 + rnorm(4)[trial$line] + rnorm(4, 0, 2)[trial$site] + rnorm(16, 0, 0.3)
#' trial <- trial[-3, ]
#' fit <- fit_stability(trial, "yield", "line", "site", chains = 2, iter = 100,
#'                      warmup = 50, seed = 1)
#' fitted(fit)
#' new <- data.frame(line = "L3", site = c("S1", "S2"))
#' predict(fit, new)
#' predict(fit, new, interval = "prediction", probs = c(0.5, 0.9))
#' @name korvane_predict
NULL

#' @rdname korvane_predict
#' @export
fitted.korvane_fit <- function(object, ...) {
  check_draws(object, "object")
  note_unconverged(object)
  lab <- fit_labels(object)
  out <- matrix(NA_real_, length(lab$genotypes), length(lab$environments),
                dimnames = list(lab$genotypes, lab$environments))
  for (cells in cell_blocks(object, seq_along(out))) {
    out[cells] <- colMeans(cell_draws(object, cells))
  }
  out
}

#' @rdname korvane_predict
#' @export
predict.korvane_fit <- function(object, newdata = NULL, interval = c("mean", "prediction"),
                                probs = 0.9, n_plots = 1, ...) {
  check_dots_empty(list(...), "predict",
                   c("newdata", "interval", "probs", "n_plots"))
  note_unconverged(object)
  interval <- check_choice(interval, c("mean", "prediction"), "interval")
  check_draws(object, "object")
  check_levels(probs)
  n_plots <- check_count(n_plots, "n_plots")
  pairs <- read_newdata(object$data, newdata)
  n_plots <- if (interval == "mean") 0 else n_plots
  # a block of pairs at a time: every pair's law is [draws] long, and a large table has
  # millions of cells
  blocks <- index_blocks(length(pairs$cell), 48 * n_draws(object))
  if (length(blocks) == 0L) blocks <- list(integer(0))
  quantiles <- level_quantiles(probs)
  parts <- lapply(blocks, function(k) predict_cells(object, pairs$cell[k], n_plots, quantiles))
  cbind(pairs$labels, do.call(rbind, parts))
}

# The posterior (predictive) mean, sd and quantiles (named probabilities) of chosen cells.
predict_cells <- function(fit, cells, n_plots, quantiles) {
  law <- cell_predictive(fit, cells, n_plots)
  out <- data.frame(mean = colMeans(law$mean))
  spread <- if (nrow(law$mean) > 1L) apply(law$mean, 2L, stats::var) else 0
  out$sd <- sqrt(colMeans(law$var) + spread)
  quant <- mixture_quantiles(law$mean, law$var, unname(quantiles))
  for (k in seq_along(quantiles)) out[[names(quantiles)[k]]] <- quant[k, ]
  out
}
