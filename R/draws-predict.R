# Cell means: posterior means for the whole table, and draws with credible intervals for
# any genotype-environment pair of the trial's labels.

#' Fitted and predicted cell means of a korvane fit
#'
#' `fitted()` gives the posterior mean of the model mean of every genotype-environment
#' cell. `predict()` gives, for the pairs in `newdata`, the posterior mean, standard
#' deviation and quantiles of the cell mean, also for pairs absent from the trial. For
#' stability fits the cell mean of an observed cell includes its deviation d_ij; for a
#' pair without data it is the point on the genotype's regression line.
#'
#' @param object A fit from [fit_ammi()] or [fit_stability()].
#' @param newdata A data frame with the fit's genotype and environment columns (other
#'   columns are ignored), or `NULL` for every cell of the trial's table.
#' @param probs Probabilities of the reported posterior quantiles.
#' @param ... Not used.
#' @return `fitted()`: a genotype x environment matrix. `predict()`: a data frame with the
#'   genotype and environment columns, `mean`, `sd` and one column per probability (named
#'   like `q5` and `q95`).
#' @examples
#' set.seed(2)
#' trial <- expand.grid(site = paste0("S", 1:4), line = paste0("L", 1:4))
#' trial$yield <- 6 + rnorm(4)[trial$line] + rnorm(4, 0, 2)[trial$site] + rnorm(16, 0, 0.3)
#' trial <- trial[-3, ]
#' fit <- fit_stability(trial, "yield", "line", "site", chains = 2, iter = 100,
#'                      warmup = 50, seed = 1)
#' fitted(fit)
#' predict(fit, data.frame(line = "L3", site = c("S1", "S2")))
#' @name korvane_predict
NULL

#' @rdname korvane_predict
#' @export
fitted.korvane_fit <- function(object, ...) {
  check_draws(object, "object")
  cm <- cell_mean_draws(object)
  out <- colMeans(cm, dims = 1L)
  dim(out) <- dim(cm)[-1L]
  dimnames(out) <- dimnames(cm)[-1L]
  out
}

#' @rdname korvane_predict
#' @export
predict.korvane_fit <- function(object, newdata = NULL, probs = c(0.05, 0.95), ...) {
  check_draws(object, "object")
  check_probs(probs, "probs")
  pairs <- read_newdata(object$data, newdata)
  cm <- cell_mean_draws(object)
  draws <- matrix(cm, nrow = dim(cm)[1L])[, pairs$cell, drop = FALSE]
  out <- pairs$labels
  out$mean <- colMeans(draws)
  out$sd <- apply(draws, 2L, stats::sd)
  quant <- apply(draws, 2L, stats::quantile, probs = probs, names = FALSE)
  quant <- matrix(quant, nrow = length(probs))
  for (k in seq_along(probs)) {
    out[[paste0("q", format(100 * probs[k], trim = TRUE))]] <- quant[k, ]
  }
  out
}
