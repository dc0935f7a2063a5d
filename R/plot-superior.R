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
#' @param ... Not used.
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
  type <- check_choice(type, c("overall", "environment", "pairwise"), "type")
  validate_korvane_superior(x)
  switch(type,
         overall = superior_overall_plot(x),
         environment = superior_environment_plot(x),
         pairwise = superior_pairwise_plot(x))
}

superior_overall_plot <- function(x) {
  o <- x$overall
  cols <- intersect(c("prob", "prob_stability", "prob_joint"), names(o))
  nice <- c(prob = "performance", prob_stability = "stability", prob_joint = "both")[cols]
  d <- data.frame(genotype = rep(o$genotype, length(cols)),
                  measure = factor(rep(nice, each = nrow(o)), levels = nice),
                  prob = unlist(o[cols], use.names = FALSE))
  d$genotype <- factor(d$genotype, levels = o$genotype[order(o$prob)])
  ggplot2::ggplot(d, ggplot2::aes(.data$prob, .data$genotype, colour = .data$measure)) +
    ggplot2::geom_segment(ggplot2::aes(x = 0, xend = .data$prob, yend = .data$genotype),
                          alpha = 0.4, position = ggplot2::position_dodge(width = 0.5)) +
    ggplot2::geom_point(size = 2.5, position = ggplot2::position_dodge(width = 0.5)) +
    ggplot2::scale_x_continuous(limits = c(0, 1)) +
    ggplot2::scale_colour_manual(values = c(performance = genotype_colour,
                                            stability = environment_colour,
                                            both = "grey20"), name = NULL,
                                 guide = if (length(cols) > 1) "legend" else "none") +
    ggplot2::labs(x = sprintf("Posterior probability of being among the best %d", x$n_best),
                  y = NULL, title = "Probability of superior performance") +
    korvane_theme()
}

superior_environment_plot <- function(x) {
  w <- x$within
  d <- data.frame(genotype = factor(rep(rownames(w), ncol(w)), levels = rownames(w)),
                  environment = factor(rep(colnames(w), each = nrow(w)),
                                       levels = rev(colnames(w))),
                  prob = as.numeric(w))
  ggplot2::ggplot(d, ggplot2::aes(.data$genotype, .data$environment, fill = .data$prob)) +
    ggplot2::geom_tile(colour = "white") +
    ggplot2::scale_fill_viridis_c(limits = c(0, 1), name = "Probability") +
    ggplot2::labs(x = NULL, y = NULL,
                  title = sprintf("P(among the best %d) within each environment", x$n_best)) +
    korvane_theme() +
    ggplot2::theme(legend.position = "right") +
    ggplot2::theme(axis.text.y = ggplot2::element_text(size = if (ncol(w) > 30) 6 else 9))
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
