#' Plot a comparison of numbers of terms
#'
#' The estimated difference in expected log predictive density from the best number of
#' terms, with one standard error of that difference either side: with cross-validation
#' the recommended number (in red) is the fewest whose bar reaches the dashed line at zero;
#' with WAIC the reach is at least 4. For cross-validation the held-out root mean square
#' error of the cell means is shown beside it.
#'
#' @param x The result of [compare_terms()].
#' @param ... Not used; any argument given here is an error.
#' @return A ggplot object.
#' @examples
#' trial <- simulate_trial(6, 8, n_terms = 1, n_replicates = 1, seed = 4)
#' cmp <- compare_terms(trial, response = "yield", genotype = "genotype",
#'                      environment = "environment", n_terms = 0:2, folds = 4,
#'                      cv_iter = 100, chains = 2, iter = 100, warmup = 50, seed = 1,
#'                      progress = FALSE, keep_fits = FALSE)
#' plot(cmp)
#' @export
plot.korvane_term_comparison <- function(x, ...) {
  check_dots_empty(list(...), "plot", "x")
  validate_term_comparison(x)
  t <- x$table
  elpd_name <- if (identical(x$criterion, "cv")) "elpd difference (held-out cells)" else
    "elpd difference (WAIC)"
  long <- data.frame(n_terms = t$n_terms, panel = elpd_name, value = t$elpd_diff,
                     lower = t$elpd_diff - t$se_diff, upper = t$elpd_diff + t$se_diff,
                     chosen = t$n_terms == x$chosen)
  if (!is.null(t$rmse)) {
    long <- rbind(long, data.frame(n_terms = t$n_terms, panel = "held-out RMSE",
                                   value = t$rmse, lower = NA, upper = NA,
                                   chosen = t$n_terms == x$chosen))
  }
  long$panel <- factor(long$panel, levels = unique(long$panel))
  zero <- data.frame(panel = factor(elpd_name, levels = levels(long$panel)), y = 0)
  rule <- if (identical(x$criterion, "cv")) "one standard error" else "max(1 SE, 4)"
  ggplot2::ggplot(long, ggplot2::aes(.data$n_terms, .data$value)) +
    ggplot2::geom_hline(data = zero, ggplot2::aes(yintercept = .data$y), linetype = "dashed",
                        colour = "grey50") +
    ggplot2::geom_line(colour = "grey40") +
    ggplot2::geom_errorbar(ggplot2::aes(ymin = .data$lower, ymax = .data$upper),
                           width = 0.15, na.rm = TRUE) +
    ggplot2::geom_point(ggplot2::aes(colour = .data$chosen), size = 2.5) +
    ggplot2::scale_colour_manual(values = c(`FALSE` = "grey30", `TRUE` = "firebrick"),
                                 labels = c(`FALSE` = "compared", `TRUE` = "recommended"),
                                 name = NULL) +
    ggplot2::scale_x_continuous(breaks = sort(unique(t$n_terms))) +
    ggplot2::facet_wrap(~panel, scales = "free_y") +
    ggplot2::labs(x = "Number of multiplicative terms", y = NULL,
                  title = "Choice of the number of terms",
                  caption = sprintf("Bars: 1 SE of the difference. Recommended: %d, the fewest within %s of the best.",
                                    x$chosen, rule)) +
    ggplot2::theme_bw()
}
