# Small pieces shared by the plot methods: posterior summaries of draw columns and
# credible ellipses.

#' @importFrom ggplot2 .data
NULL

# Posterior mean and central credible interval (level `probs`) of every column of a draws
# matrix.
column_summary <- function(draws, probs) {
  ends <- level_quantiles(probs)
  data.frame(
    label = colnames(draws),
    mean = colMeans(draws),
    lower = apply(draws, 2, stats::quantile, probs = ends[[1L]], names = FALSE),
    upper = apply(draws, 2, stats::quantile, probs = ends[[2L]], names = FALSE),
    row.names = NULL, stringsAsFactors = FALSE
  )
}

# Points on the boundary of the region that holds `probs` of a bivariate normal with
# the draws' mean and covariance. For the near-normal posteriors of scaled scores this
# is close to the highest-density region and, unlike a density contour, it stays
# smooth with a few hundred draws.
credible_ellipse <- function(xy, probs, n_points = 72) {
  centre <- colMeans(xy)
  if (nrow(xy) < 3L) return(NULL)
  s <- stats::cov(xy)
  e <- eigen(s, symmetric = TRUE)
  radius <- sqrt(stats::qchisq(probs, df = 2))
  angle <- seq(0, 2 * pi, length.out = n_points + 1L)
  circle <- cbind(cos(angle), sin(angle))
  half_axes <- e$vectors %*% diag(sqrt(pmax(e$values, 0)), 2)
  pts <- radius * circle %*% t(half_axes)
  data.frame(x = centre[1] + pts[, 1], y = centre[2] + pts[, 2])
}

korvane_theme <- function(base_size = 11) {
  ggplot2::theme_bw(base_size = base_size) +
    ggplot2::theme(panel.grid.minor = ggplot2::element_blank(),
                   plot.title = ggplot2::element_text(face = "bold"),
                   legend.position = "bottom")
}

genotype_colour <- "#B2182B"
environment_colour <- "#2166AC"

# Axis text that stays readable as the number of labels on an axis grows: full size up to
# 20 labels, then smaller, but not below what a printed page still shows.
axis_text_size <- function(n, base = 9) {
  max(4.5, min(base, base * sqrt(20 / max(n, 1))))
}

# A genotype's name with the number of environments it was tested in, for views that
# rank genotypes: a top rank resting on few environments should show it.
tested_label <- function(genotypes, n_tested, n_environments) {
  sprintf("%s (%d/%d)", genotypes, as.integer(n_tested), as.integer(n_environments))
}

# The cells of a heatmap the trial did not test (their values are predicted by the
# model), marked with a small cross; `d` has the heatmap's x, y and a logical `tested`.
untested_layer <- function(d, x, y, n_cells) {
  ggplot2::geom_point(data = d[!d$tested, , drop = FALSE],
                      ggplot2::aes(.data[[x]], .data[[y]]), shape = 4,
                      size = if (n_cells > 1000) 0.9 else 1.6, colour = "grey55",
                      inherit.aes = FALSE)
}

# Heatmap axes: x labels turned upright when there are many, both axes sized to fit.
heatmap_theme <- function(n_x, n_y) {
  ggplot2::theme(
    axis.text.x = ggplot2::element_text(size = axis_text_size(n_x), angle = 90, hjust = 1,
                                        vjust = 0.5),
    axis.text.y = ggplot2::element_text(size = axis_text_size(n_y)),
    panel.grid = ggplot2::element_blank(), legend.position = "right")
}

# The points a view labels. With `labels` NULL, every environment and the `top` best
# genotypes (by `means`); else the genotypes and environments `labels` names, with the `top`
# best genotypes. By default (`top` NULL) every genotype of a trial of at most 20, else the
# best 10: on a crowded view the rest stay points.
labelled_points <- function(labels, top, means, environments = character(0),
                            call = parent.frame()) {
  genotypes <- names(means)
  kinds <- if (length(environments)) "genotype and environment" else "genotype"
  if (!is.null(labels) && (!is.character(labels) || anyNA(labels))) {
    cli::cli_abort("{.arg labels} must be {.code NULL} or a character vector of {kinds} \
                    names.", call = call)
  }
  unknown <- setdiff(labels, c(genotypes, environments))
  if (length(unknown)) {
    cli::cli_abort(c("{.arg labels} names {cli::qty(length(unknown))}{?a point/points} not \
                      in this view: {.val {unknown}}.",
                     "i" = "Use {kinds} names of the fit."), call = call)
  }
  top <- if (is.null(top)) (if (length(genotypes) <= 20L) length(genotypes) else 10L) else
    check_count(top, "top", min = 0L, call = call)
  best <- genotypes[order(-means)][seq_len(min(top, length(genotypes)))]
  list(genotypes = union(best, intersect(labels, genotypes)),
       environments = if (is.null(labels)) environments else intersect(labels, environments))
}
