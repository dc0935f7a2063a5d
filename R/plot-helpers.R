# Small pieces shared by the plot methods: posterior summaries of draw columns and
# credible ellipses.

#' @importFrom ggplot2 .data
NULL

# Posterior mean and central credible interval of every column of a draws matrix.
column_summary <- function(draws, prob) {
  tail_p <- (1 - prob) / 2
  data.frame(
    label = colnames(draws),
    mean = colMeans(draws),
    lower = apply(draws, 2, stats::quantile, probs = tail_p, names = FALSE),
    upper = apply(draws, 2, stats::quantile, probs = 1 - tail_p, names = FALSE),
    row.names = NULL, stringsAsFactors = FALSE
  )
}

# Points on the boundary of the region that holds `prob` of a bivariate normal with
# the draws' mean and covariance. For the near-normal posteriors of scaled scores this
# is close to the highest-density region and, unlike a density contour, it stays
# smooth with a few hundred draws.
credible_ellipse <- function(xy, prob, n_points = 72) {
  centre <- colMeans(xy)
  if (nrow(xy) < 3L) return(NULL)
  s <- stats::cov(xy)
  e <- eigen(s, symmetric = TRUE)
  radius <- sqrt(stats::qchisq(prob, df = 2))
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
