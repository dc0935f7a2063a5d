#' Plot the posterior distribution of the ranks
#'
#' A heatmap of the posterior probability of each rank (across) for each genotype
#' (down, by expected rank, the best at the top), with the expected rank (point) and
#' its credible interval (line). Each genotype's name carries the number of environments
#' it was tested in (for one environment, whether it was tested there).
#'
#' @param x A result of [rank_probabilities()].
#' @param ... Not used; any argument given here is an error.
#' @return A [ggplot2::ggplot()] object.
#' @examples
#' trial <- simulate_trial(6, 8, n_replicates = 2, seed = 1)
#' fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 1,
#'                 chains = 2, iter = 300, warmup = 150, seed = 1, progress = FALSE)
#' plot(rank_probabilities(fit))
#' @export
plot.korvane_ranks <- function(x, ...) {
  check_dots_empty(list(...), "plot", "x")
  validate_korvane_ranks(x)
  r <- x$ranks
  n_i <- nrow(r)
  rows <- r$genotype[order(-r$expected_rank)]
  labels <- if (is.null(x$environment)) tested_label(r$genotype, r$n_tested, x$n_environments) else
    sprintf("%s%s", r$genotype, ifelse(r$n_tested > 0, "", " (not tested)"))
  names(labels) <- r$genotype
  d <- data.frame(genotype = factor(rep(r$genotype, n_i), levels = rows),
                  rank = rep(seq_len(n_i), each = n_i), prob = as.vector(x$probability))
  r$genotype <- factor(r$genotype, levels = rows)
  where <- if (is.null(x$environment)) "genotype mean over all environments" else
    sprintf("cell mean in %s", x$environment)
  ggplot2::ggplot(d, ggplot2::aes(.data$rank, .data$genotype)) +
    ggplot2::geom_tile(ggplot2::aes(fill = .data$prob)) +
    ggplot2::geom_linerange(data = r, ggplot2::aes(xmin = .data$rank_lower, xmax = .data$rank_upper,
                                                   y = .data$genotype),
                            inherit.aes = FALSE, colour = genotype_colour, alpha = 0.7) +
    ggplot2::geom_point(data = r, ggplot2::aes(.data$expected_rank, .data$genotype),
                        inherit.aes = FALSE, colour = genotype_colour,
                        size = if (n_i > 40) 0.8 else 1.8) +
    ggplot2::scale_fill_gradient(low = "white", high = "grey15", limits = c(0, NA),
                                 name = "Probability") +
    ggplot2::scale_x_continuous(expand = c(0, 0), breaks = if (n_i <= 20L) seq_len(n_i) else
                                  function(l) unique(pmax(1, round(pretty(l))))) +
    ggplot2::scale_y_discrete(labels = labels[rows]) +
    ggplot2::labs(x = sprintf("Rank (1 = %s)", if (x$increase) "highest" else "lowest"),
                  y = if (is.null(x$environment)) "Genotype (environments tested / all)" else NULL,
                  title = sprintf("Posterior ranks of the %s", where),
                  subtitle = sprintf("Point: expected rank; line: %g%% credible interval",
                                     100 * x$probs)) +
    korvane_theme() +
    heatmap_theme(min(n_i, 20), n_i) +
    ggplot2::theme(axis.text.x = ggplot2::element_text(angle = 0, hjust = 0.5))
}
