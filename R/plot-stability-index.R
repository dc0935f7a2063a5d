#' Plot mean performance against stability
#'
#' Each genotype at its posterior mean performance (the genotype mean, or for the
#' `"aec"` index its projection on the average-environment axis) and its posterior mean
#' stability index, with the credible intervals of the result (its `probs`) on both.
#' Dashed lines mark the averages over the genotypes; the colour gives the posterior
#' probability that the genotype is better than average and more stable than average in
#' the same draw (see [stability_index()]). The `top` genotypes by performance and those
#' named in `labels` are labelled, the rest are points.
#'
#' @param x A result of [stability_index()].
#' @param labels Genotypes to label besides the `top` best.
#' @param top Number of the best genotypes (by performance) to label; by default all of
#'   them up to 20 genotypes, else 10.
#' @param ... Not used; any argument given here is an error.
#' @return A [ggplot2::ggplot()] object.
#' @examples
#' trial <- simulate_trial(6, 8, n_replicates = 2, seed = 1)
#' fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 2,
#'                 chains = 2, iter = 300, warmup = 150, seed = 1, progress = FALSE)
#' plot(stability_index(fit))
#' @export
plot.korvane_stability_index <- function(x, labels = NULL, top = NULL, ...) {
  check_dots_empty(list(...), "plot", c("x", "labels", "top"))
  validate_korvane_stability_index(x)
  t <- x$table
  ranked <- stats::setNames(if (x$increase) t$performance else -t$performance, t$genotype)
  shown <- labelled_points(labels, top, ranked)$genotypes
  t$text <- ifelse(t$genotype %in% shown, t$genotype, "")
  ends <- interval_columns("", x$probs)[2:3]
  t[c("lower", "upper")] <- t[ends]
  t[c("performance_lower", "performance_upper")] <- t[paste0("performance_", ends)]
  many <- nrow(t) > 40
  info <- index_table[index_table$index == x$index, ]
  better <- if (x$increase) Inf else -Inf
  corners <- data.frame(x = c(-better, better, -better, better), y = c(-Inf, -Inf, Inf, Inf),
                        vjust = c(-0.5, -0.5, 1.5, 1.5),
                        text = c("worse, stable", "better, stable", "worse, unstable",
                                 "better, unstable"))
  corners$hjust <- ifelse(corners$x < 0, -0.05, 1.05)
  ggplot2::ggplot(t, ggplot2::aes(.data$performance, .data$mean)) +
    ggplot2::geom_vline(xintercept = mean(t$performance), linetype = "dashed", colour = "grey50") +
    ggplot2::geom_hline(yintercept = mean(t$mean), linetype = "dashed", colour = "grey50") +
    ggplot2::geom_text(data = corners, ggplot2::aes(.data$x, .data$y, label = .data$text,
                                                    hjust = .data$hjust, vjust = .data$vjust),
                       inherit.aes = FALSE, colour = "grey40", size = 3, fontface = "italic") +
    ggplot2::geom_linerange(ggplot2::aes(ymin = .data$lower, ymax = .data$upper),
                            colour = "grey60", alpha = if (many) 0.35 else 0.7) +
    ggplot2::geom_linerange(ggplot2::aes(xmin = .data$performance_lower,
                                         xmax = .data$performance_upper),
                            colour = "grey60", alpha = if (many) 0.35 else 0.7) +
    ggplot2::geom_point(ggplot2::aes(fill = .data$prob_better_stable), shape = 21,
                        size = if (many) 1.8 else 2.8, colour = "grey20") +
    ggrepel::geom_text_repel(ggplot2::aes(label = .data$text), size = 3.2, fontface = "bold",
                             max.overlaps = Inf, seed = 1, bg.colour = "white", bg.r = 0.12,
                             min.segment.length = 0.2) +
    ggplot2::scale_fill_viridis_c(limits = c(0, 1), name = "P(better and\nmore stable)") +
    ggplot2::labs(
      x = if (info$kind == "axis") "Performance: projection on the average-environment axis" else
        sprintf("Genotype mean %s", x$response),
      y = sprintf("%s%s (smaller = more stable)", toupper(substr(info$label, 1, 1)),
                  substring(info$label, 2)),
      title = "Mean performance and stability",
      subtitle = sprintf("Posterior means with %g%% credible intervals; %s", 100 * x$probs,
                         "dashed: averages of the genotypes")) +
    korvane_theme() +
    ggplot2::theme(legend.position = "right")
}
