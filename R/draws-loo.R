# Leave-one-cell-out cross-validation by Pareto-smoothed importance sampling.

#' @importFrom loo loo
#' @export
loo::loo

#' Leave-one-cell-out cross-validation of a korvane fit (PSIS-LOO)
#'
#' Estimates how well the fit predicts each genotype-environment cell of the trial when
#' that cell is left out, by Pareto-smoothed importance sampling (Vehtari, Gelman and Gabry
#' 2017) through [loo::loo()], from the stored draws: no refit is needed.
#'
#' **The unit is the cell**, not the plot: the plots of a cell share its mean, so leaving
#' one plot out says little about predicting a genotype in an environment where it was not
#' grown. Each cell's term is the joint log density of its plots under each draw, computed
#' from the cell's sum, sum of squares and count; for stability fits the cell's deviation
#' d_ij is integrated out (its law given the draw is N(0, sd2_i)), so that leaving a cell
#' out also leaves out everything only that cell informs. With one plot per cell this is
#' the observation's own log density.
#'
#' The S x C matrix of log densities (S draws, C observed cells) is built in memory; when
#' it would exceed `getOption("korvane.loo_max_bytes")` (by default 2 GB) the function
#' stops and says how to reduce it. Watch the Pareto k diagnostics that `loo` prints: k
#' above 0.7 marks cells whose leave-out estimate is unreliable, for which [cv_check()]
#' (which refits) is the answer.
#'
#' @param x A fit from [fit_ammi()] or [fit_stability()].
#' @param ... Passed to [loo::loo()] (for example `cores`).
#' @return An object of class `c("psis_loo", "loo")` from the loo package, one pointwise
#'   row per observed cell, usable with [loo::loo_compare()].
#' @references Vehtari, A., Gelman, A. and Gabry, J. (2017). Practical Bayesian model
#'   evaluation using leave-one-out cross-validation and WAIC. *Statistics and Computing*
#'   27, 1413-1432.
#' @examples
#' trial <- simulate_trial(6, 5, n_terms = 1, n_replicates = 2, seed = 3)
#' fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 1, chains = 2,
#'                 iter = 300, warmup = 150, seed = 1)
#' loo(fit)
#' @method loo korvane_fit
#' @export
loo.korvane_fit <- function(x, ...) {
  cells <- which(x$data$cell_n > 0)
  n_s <- length(stack_draws(x, "mu"))
  if (n_s < 2L) {
    cli::cli_abort("PSIS-LOO needs at least two kept draws; {.arg x} has {n_s}.")
  }
  check_loo_size(n_s, length(cells))
  ll <- cells_log_lik(x, cells)
  colnames(ll) <- cell_names(x, cells)
  chain_id <- rep(seq_along(x$draws), each = n_s / length(x$draws))
  r_eff <- loo::relative_eff(exp(ll - rep(apply(ll, 2L, max), each = n_s)),
                             chain_id = chain_id)
  loo::loo(ll, r_eff = r_eff, ...)
}

check_loo_size <- function(n_s, n_cells, call = parent.frame()) {
  limit <- getOption("korvane.loo_max_bytes", 2e9)
  # the matrix, its shifted exponential for the relative efficiencies, and loo's copies
  need <- 4 * 8 * n_s * n_cells
  if (need > limit) {
    cli::cli_abort(c(
      "PSIS-LOO would need about {format_bytes(need)} for {n_s} draws x {n_cells} cells, \\
       more than {.code options(korvane.loo_max_bytes)} ({format_bytes(limit)}).",
      "i" = "Refit with fewer kept draws ({.arg thin} or {.arg iter}), raise the option, \\
             or use {.fn waic} or {.fn cv_check}."), call = call)
  }
}

# "genotype:environment" of linear cell indices.
cell_names <- function(fit, cells) {
  at <- cell_coords(cells, length(fit$data$genotypes))
  paste(fit$data$genotypes[at$gen], fit$data$environments[at$env], sep = ":")
}
