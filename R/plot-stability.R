#' Plot a stability fit
#'
#' * `"mean_slope"`: each genotype's mean over the trial against its slope on the
#'   environment effect (`1 + b_i`), with credible intervals on both axes. The
#'   dashed vertical line at slope 1 is the line of average stability: genotypes
#'   to its left respond less than average to better environments (stable in the
#'   static sense), genotypes to its right exploit good environments more. The
#'   horizontal line marks the mean of all genotypes. It labels the `top` best
#'   genotypes and those named in `labels`.
#' * `"deviation"`: the posterior of each genotype's deviation variance from its
#'   regression line (`sd2`); small values mean a predictable genotype, in the
#'   sense of Eberhart and Russell (1966).
#'
#' @param x A fit from [fit_stability()].
#' @param type `"mean_slope"` or `"deviation"`.
#' @param probs Level of the credible intervals (default 0.9).
#' @param labels,top The genotypes the `"mean_slope"` view labels: the `top` best (by
#'   default all of them on trials with at most 20 genotypes, else 10) and those named
#'   in `labels`.
#' @param ... Not used; any argument given here is an error.
#' @return A [ggplot2::ggplot()] object.
#' @references Eberhart, S. A. and Russell, W. A. (1966). Stability parameters for
#'   comparing varieties. *Crop Science* 6, 36-40.
#' @examples
#' trial <- simulate_trial(6, 10, model = "eberhart_russell", n_replicates = 2, seed = 3)
#' fit <- fit_stability(trial, "yield", "genotype", "environment",
#'                      chains = 2, iter = 300, warmup = 150, seed = 1, progress = FALSE)
#' plot(fit)
#' plot(fit, type = "deviation")
#' @export
plot.korvane_stability <- function(x, type = c("mean_slope", "deviation"), probs = 0.9,
                                   labels = NULL, top = NULL, ...) {
  check_dots_empty(list(...), "plot", c("x", "type", "probs", "labels", "top"))
  check_draws(x, "x")
  type <- check_choice(type, c("mean_slope", "deviation"), "type")
  check_levels(probs, single = TRUE)
  switch(type, mean_slope = mean_slope_plot(x, probs, labels, top),
         deviation = deviation_plot(x, probs))
}

mean_slope_data <- function(genotype_means, slopes, probs) {
  m <- column_summary(genotype_means, probs)
  s <- column_summary(slopes, probs)
  data.frame(label = m$label, y = m$mean, y_lower = m$lower, y_upper = m$upper,
             x = s$mean, x_lower = s$lower, x_upper = s$upper, stringsAsFactors = FALSE)
}

mean_slope_plot <- function(fit, probs, labels = NULL, top = NULL) {
  check_fit(fit, "stability", "x")
  means <- genotype_mean_draws(fit)
  shown <- labelled_points(labels, top, colMeans(means))$genotypes
  d <- mean_slope_data(means, stability_draws(fit)$slope, probs)
  d$text <- ifelse(d$label %in% shown, d$label, "")
  ggplot2::ggplot(d, ggplot2::aes(.data$x, .data$y)) +
    ggplot2::geom_vline(xintercept = 1, linetype = "dashed", colour = "grey40") +
    ggplot2::geom_hline(yintercept = mean(d$y), colour = "grey60") +
    ggplot2::geom_linerange(ggplot2::aes(ymin = .data$y_lower, ymax = .data$y_upper),
                            colour = genotype_colour, alpha = 0.6) +
    ggplot2::geom_linerange(ggplot2::aes(xmin = .data$x_lower, xmax = .data$x_upper),
                            colour = genotype_colour, alpha = 0.6) +
    ggplot2::geom_point(colour = genotype_colour, size = 2.5) +
    ggrepel::geom_label_repel(data = d[nzchar(d$text), , drop = FALSE],
                              ggplot2::aes(label = .data$text), size = 3.6,
                              fontface = "bold", seed = 1, max.overlaps = Inf,
                              label.padding = ggplot2::unit(0.15, "lines"),
                              fill = grDevices::adjustcolor("white", 0.8)) +
    ggplot2::labs(x = "Slope on the environment effect (1 = average stability)",
                  y = sprintf("Genotype mean %s", fit$data$response),
                  title = sprintf("Stability of %s (%s)", fit$data$response,
                                  model_info(fit$model)$label),
                  subtitle = sprintf("Posterior means with %g%% credible intervals", 100 * probs)) +
    korvane_theme()
}

deviation_plot <- function(fit, probs) {
  check_fit(fit, "stability", "x")
  s <- column_summary(stability_draws(fit)$sd2, probs)
  s$label <- factor(s$label, levels = s$label[order(s$mean)])
  shared <- identical(model_info(fit$model)$deviation, "shared")
  ggplot2::ggplot(s, ggplot2::aes(x = .data$mean, y = .data$label)) +
    ggplot2::geom_pointrange(ggplot2::aes(xmin = .data$lower, xmax = .data$upper),
                             colour = genotype_colour) +
    ggplot2::scale_x_log10(labels = function(v) format(v, big.mark = ",", scientific = FALSE,
                                                       trim = TRUE, drop0trailing = TRUE)) +
    ggplot2::labs(x = "Deviation variance from regression (sd2, log scale)", y = NULL,
                  title = "Deviations from regression",
                  subtitle = paste0(sprintf("Posterior means with %g%% credible intervals", 100 * probs),
                                    if (shared) "; one variance shared by all genotypes")) +
    korvane_theme()
}
