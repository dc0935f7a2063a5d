#' Plot a held-out check
#'
#' * `"coverage"`: the share of held-out values inside the central prediction intervals
#'   against the intervals' level, for cell means and, where cells have several plots,
#'   for single plots. The bars span two binomial standard errors either side of the
#'   nominal level: a calibrated fit's points fall within them, on the dashed diagonal
#'   up to Monte Carlo and sampling error. Points below it mean intervals too narrow.
#' * `"errors"`: each held-out cell's observed mean against its prediction from the fit
#'   to the other folds, with the line of perfect prediction.
#'
#' @param x A result of [cv_check()].
#' @param type `"coverage"` or `"errors"`.
#' @param ... Not used; any argument given here is an error.
#' @return A [ggplot2::ggplot()] object.
#' @examples
#' trial <- simulate_trial(6, 6, n_terms = 1, n_replicates = 2, seed = 3)
#' fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 1, chains = 2,
#'                 iter = 200, warmup = 100, seed = 1)
#' check <- cv_check(fit, folds = 4)
#' plot(check)
#' plot(check, type = "errors")
#' @export
plot.korvane_cv_check <- function(x, type = c("coverage", "errors"), ...) {
  check_dots_empty(list(...), "plot", c("x", "type"))
  type <- check_choice(type, c("coverage", "errors"), "type")
  validate_cv_check(x)
  switch(type, coverage = coverage_plot(x), errors = heldout_error_plot(x))
}

coverage_plot <- function(x) {
  cov <- x$coverage
  cov$unit <- factor(ifelse(cov$unit == "cells", "cell means", "single plots"),
                     c("cell means", "single plots"))
  cov$lower <- pmax(cov$level - 2 * cov$se, 0)
  cov$upper <- pmin(cov$level + 2 * cov$se, 1)
  dodge <- ggplot2::position_dodge(width = 0.02)
  ggplot2::ggplot(cov, ggplot2::aes(.data$level, .data$coverage, colour = .data$unit)) +
    ggplot2::geom_abline(slope = 1, intercept = 0, linetype = "dashed", colour = "grey50") +
    ggplot2::geom_errorbar(ggplot2::aes(ymin = .data$lower, ymax = .data$upper),
                           width = 0.015, position = dodge) +
    ggplot2::geom_point(size = 2.5, position = dodge) +
    ggplot2::scale_x_continuous(labels = function(v) paste0(100 * v, "%")) +
    ggplot2::scale_y_continuous(labels = function(v) paste0(100 * v, "%")) +
    ggplot2::scale_colour_manual(values = c("cell means" = genotype_colour,
                                            "single plots" = environment_colour),
                                 name = NULL, drop = TRUE) +
    ggplot2::labs(x = "Nominal level of the central prediction interval",
                  y = "Held-out values inside it",
                  title = "Coverage of prediction intervals on held-out cells",
                  subtitle = sprintf("%d cells over %d folds; bars: 2 binomial SE %s",
                                     x$summary$n_cells, max(x$folds),
                                     "around the nominal level")) +
    korvane_theme()
}

heldout_error_plot <- function(x) {
  cells <- x$cells
  ggplot2::ggplot(cells, ggplot2::aes(.data$predicted, .data$observed)) +
    ggplot2::geom_abline(slope = 1, intercept = 0, linetype = "dashed", colour = "grey50") +
    ggplot2::geom_point(colour = genotype_colour, alpha = if (nrow(cells) > 500) 0.4 else 0.8) +
    ggplot2::coord_equal() +
    ggplot2::labs(x = "Predicted cell mean (fit to the other folds)",
                  y = "Observed cell mean",
                  title = "Held-out cell means",
                  subtitle = sprintf("RMSE %s over %d cells; elpd %.1f (SE %.1f)",
                                     signif(x$summary$rmse, 3), x$summary$n_cells,
                                     x$summary$elpd, x$summary$se_elpd)) +
    korvane_theme()
}
