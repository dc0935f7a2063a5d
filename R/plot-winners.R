#' Plot which genotype won where, and the mega-environments
#'
#' `plot()` of a [which_won_where()] result is a winner map: environments across,
#' grouped by mega-environment (see [mega_environments()]; each panel is named by its
#' group and its winner), genotypes down the side, each cell coloured by the posterior
#' probability that the genotype has the best cell mean there. Only the genotypes that
#' have some chance of winning are shown; crosses mark cells the trial did not test
#' (predicted by the model), and each genotype's name carries the number of environments
#' it was tested in.
#'
#' `plot()` of a [mega_environments()] result shows, environment by environment and
#' group by group, the probability that the environment's winner is its group's winner.
#'
#' @param x A result of [which_won_where()] or [mega_environments()].
#' @param min_prob The winner map shows the genotypes whose probability of winning
#'   reaches `min_prob` in at least one environment (default 0.05), and all of them
#'   when there are at most 20.
#' @param ... Not used; any argument given here is an error.
#' @return A [ggplot2::ggplot()] object.
#' @examples
#' trial <- simulate_trial(6, 8, n_replicates = 2, seed = 1)
#' fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 2,
#'                 chains = 2, iter = 300, warmup = 150, seed = 1, progress = FALSE)
#' won <- which_won_where(fit)
#' plot(won)
#' plot(mega_environments(won))
#' @export
plot.korvane_winners <- function(x, min_prob = 0.05, ...) {
  check_dots_empty(list(...), "plot", c("x", "min_prob"))
  validate_korvane_winners(x)
  check_number(min_prob, "min_prob", 0, 1)
  p <- x$probability
  mega <- mega_environments(x)$environments
  shown <- if (nrow(p) <= 20L) rownames(p) else rownames(p)[apply(p, 1, max) >= min_prob]
  group_of <- mega$mega_environment[match(shown, mega$winner)]
  shown <- shown[order(group_of, -rowSums(p[shown, , drop = FALSE]), na.last = TRUE)]
  columns <- order(mega$mega_environment, -mega$prob)
  group_names <- stats::setNames(sprintf("%s: %s", mega$mega_environment, mega$winner),
                                 mega$mega_environment)
  d <- data.frame(
    genotype = factor(rep(shown, ncol(p)), levels = rev(shown)),
    environment = factor(rep(colnames(p), each = length(shown)),
                         levels = colnames(p)[columns]),
    group = factor(rep(group_names[mega$mega_environment], each = length(shown)),
                   levels = unique(group_names[sort(mega$mega_environment)])),
    prob = as.vector(p[shown, , drop = FALSE]),
    tested = as.vector(x$tested[shown, , drop = FALSE]))
  tested_n <- rowSums(x$tested)
  ggplot2::ggplot(d, ggplot2::aes(.data$environment, .data$genotype, fill = .data$prob)) +
    ggplot2::geom_tile(colour = if (nrow(d) > 1000) NA else "white") +
    untested_layer(d, "environment", "genotype", nrow(d)) +
    ggplot2::facet_grid(. ~ group, scales = "free_x", space = "free_x") +
    ggplot2::scale_fill_viridis_c(limits = c(0, 1), name = "P(wins)") +
    ggplot2::scale_y_discrete(labels = function(g) tested_label(g, tested_n[g], ncol(p))) +
    ggplot2::labs(x = NULL, y = "Genotype (environments tested / all)",
                  title = "Which won where",
                  subtitle = paste0("Posterior probability of the ",
                                    if (x$increase) "highest" else "lowest",
                                    " cell mean\npanels: mega-environments and their winner",
                                    if (!all(x$tested)) "; x: cell not tested")) +
    korvane_theme() +
    heatmap_theme(ncol(p), length(shown)) +
    ggplot2::theme(strip.text.x = ggplot2::element_text(
      size = axis_text_size(nrow(mega)),
      angle = if (min(table(mega$mega_environment)) < 3L) 90 else 0))
}

#' @rdname plot.korvane_winners
#' @export
plot.korvane_mega <- function(x, ...) {
  check_dots_empty(list(...), "plot", "x")
  validate_korvane_mega(x)
  e <- x$environments
  g <- x$groups
  names <- stats::setNames(sprintf("%s: %s\n(all: %.2f)", g$mega_environment, g$winner,
                                   g$prob_all), g$mega_environment)
  e$group <- factor(names[e$mega_environment], levels = names)
  e$environment <- factor(e$environment, levels = e$environment[order(e$mega_environment,
                                                                      e$prob)])
  e$status <- factor(ifelse(e$tested, "tested there", "not tested there"),
                     c("tested there", "not tested there"))
  ggplot2::ggplot(e, ggplot2::aes(.data$prob, .data$environment)) +
    ggplot2::geom_segment(ggplot2::aes(x = 0, xend = .data$prob, yend = .data$environment),
                          colour = "grey60") +
    ggplot2::geom_point(ggplot2::aes(shape = .data$status), colour = environment_colour,
                        size = 2) +
    ggplot2::facet_grid(group ~ ., scales = "free_y", space = "free_y") +
    ggplot2::scale_shape_manual(values = c("tested there" = 16, "not tested there" = 1),
                                name = "Group's winner", drop = FALSE,
                                guide = if (all(e$tested)) "none" else "legend") +
    ggplot2::scale_x_continuous(limits = c(0, 1)) +
    ggplot2::labs(x = "Posterior probability that the environment's winner is its group's",
                  y = NULL, title = "Mega-environments",
                  subtitle = "all: probability that the group's winner wins in all its environments") +
    korvane_theme() +
    ggplot2::theme(axis.text.y = ggplot2::element_text(size = axis_text_size(nrow(e))),
                   strip.text.y = ggplot2::element_text(angle = 0))
}
