#' Plot probabilities of superior performance
#'
#' * `"overall"`: each genotype's probability of being among the selected best
#'   across environments (and, for stability fits, of superior stability and of
#'   both at once).
#' * `"environment"`: a genotype x environment map of the probability of being
#'   among the best within each environment.
#' * `"pairwise"`: the matrix of P(row genotype better than column genotype);
#'   needs `prob_superior(..., pairwise = TRUE)`.
#'
#' @param x A result of [prob_superior()].
#' @param type `"overall"`, `"environment"` or `"pairwise"`.
#' @param ... Not used; any argument given here is an error.
#' @return A [ggplot2::ggplot()] object.
#' @examples
#' trial <- simulate_trial(6, 8, n_replicates = 2, seed = 1)
#' fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 1,
#'                 chains = 2, iter = 300, warmup = 150, seed = 1, progress = FALSE)
#' sup <- prob_superior(fit, pairwise = TRUE)
#' plot(sup)
#' plot(sup, type = "environment")
#' plot(sup, type = "pairwise")
#' @export
plot.korvane_superior <- function(x, type = c("overall", "environment", "pairwise"), ...) {
  check_dots_empty(list(...), "plot", c("x", "type"))
  type <- check_choice(type, c("overall", "environment", "pairwise"), "type")
  validate_korvane_superior(x)
  switch(type,
         overall = superior_overall_plot(x),
         environment = superior_environment_plot(x),
         pairwise = superior_pairwise_plot(x))
}

# One row per genotype, best at the top, named with the environments it was tested in;
# the measures of a row sit at fixed offsets around it, each line running from zero to
# its own point.
superior_overall_plot <- function(x) {
  o <- x$overall
  cols <- intersect(c("prob", "prob_stability", "prob_joint"), names(o))
  nice <- c(prob = "performance", prob_stability = "stability", prob_joint = "both")[cols]
  n_i <- nrow(o)
  row <- match(seq_len(n_i), order(o$prob, if (x$increase) o$mean else -o$mean))
  offset <- if (length(cols) > 1L) seq(0.25, -0.25, length.out = length(cols)) else 0
  d <- data.frame(measure = factor(rep(nice, each = n_i), levels = nice),
                  y = rep(row, length(cols)) + rep(offset, each = n_i),
                  prob = unlist(o[cols], use.names = FALSE))
  labels <- tested_label(o$genotype, o$n_tested, ncol(x$within))
  ggplot2::ggplot(d, ggplot2::aes(.data$prob, .data$y, colour = .data$measure)) +
    ggplot2::geom_segment(ggplot2::aes(x = 0, xend = .data$prob, yend = .data$y), alpha = 0.4) +
    ggplot2::geom_point(size = if (n_i > 40) 1.4 else 2.5) +
    ggplot2::scale_x_continuous(limits = c(0, 1)) +
    ggplot2::scale_y_continuous(breaks = row, labels = labels, expand = ggplot2::expansion(add = 0.6)) +
    ggplot2::scale_colour_manual(values = c(performance = genotype_colour,
                                            stability = environment_colour,
                                            both = "grey20"), name = NULL,
                                 guide = if (length(cols) > 1) "legend" else "none") +
    ggplot2::labs(x = sprintf("Posterior probability of being among the best %d", x$n_best),
                  y = "Genotype (environments tested / all)",
                  title = "Probability of superior performance") +
    korvane_theme() +
    ggplot2::theme(axis.text.y = ggplot2::element_text(size = axis_text_size(n_i)),
                   panel.grid.major.y = ggplot2::element_blank())
}

# Genotypes down the side (best overall at the top), environments across; crosses mark
# the cells the trial did not test.
superior_environment_plot <- function(x) {
  w <- x$within
  o <- x$overall
  rows <- o$genotype[order(o$prob, if (x$increase) o$mean else -o$mean)]
  labels <- stats::setNames(tested_label(o$genotype, o$n_tested, ncol(w)), o$genotype)
  d <- data.frame(genotype = factor(rep(rownames(w), ncol(w)), levels = rows),
                  environment = factor(rep(colnames(w), each = nrow(w)), levels = colnames(w)),
                  prob = as.numeric(w), tested = as.vector(x$tested))
  ggplot2::ggplot(d, ggplot2::aes(.data$environment, .data$genotype, fill = .data$prob)) +
    ggplot2::geom_tile(colour = if (length(w) > 1000) NA else "white") +
    untested_layer(d, "environment", "genotype", length(w)) +
    ggplot2::scale_fill_viridis_c(limits = c(0, 1), name = "Probability") +
    ggplot2::scale_y_discrete(labels = labels[rows]) +
    ggplot2::labs(x = NULL, y = "Genotype (environments tested / all)",
                  title = sprintf("P(among the best %d) within each environment", x$n_best),
                  subtitle = if (!all(x$tested)) "x: cell not tested (predicted by the model)") +
    korvane_theme() +
    heatmap_theme(ncol(w), nrow(w))
}

superior_pairwise_plot <- function(x) {
  p <- x$pairwise
  if (is.null(p)) {
    cli::cli_abort(c("This result has no pairwise probabilities.",
                     i = "Call {.code prob_superior(fit, pairwise = TRUE)}."),
                   call = parent.frame())
  }
  d <- data.frame(better = factor(rep(rownames(p), ncol(p)), levels = rev(rownames(p))),
                  than = factor(rep(colnames(p), each = nrow(p)), levels = colnames(p)),
                  prob = as.numeric(p))
  ggplot2::ggplot(d, ggplot2::aes(.data$than, .data$better, fill = .data$prob)) +
    ggplot2::geom_tile(colour = "white") +
    ggplot2::geom_text(ggplot2::aes(label = ifelse(is.na(.data$prob), "",
                                                   sprintf("%.2f", .data$prob))),
                       size = 3) +
    ggplot2::scale_fill_gradient2(midpoint = 0.5, limits = c(0, 1), low = environment_colour,
                                  high = genotype_colour, na.value = "grey90",
                                  name = "Probability") +
    ggplot2::labs(x = "than genotype", y = "Genotype better",
                  title = "Pairwise probability of being better") +
    korvane_theme()
}
