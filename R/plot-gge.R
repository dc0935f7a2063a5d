# The views of a GGE fit (Yan et al. 2000; Yan 2001), whose terms carry the genotype main
# effects with the interaction: which won where as a polygon with posterior winner
# regions, and the test environments' discriminating power against their
# representativeness.

# Whether a fit's terms carry the genotype main effects (GGE), which the views of the
# average environment and of winners by direction need.
terms_carry_genotypes <- function(fit) !isTRUE(model_info(fit$model)$genotype_effects)

check_gge_view <- function(fit, type, call = parent.frame()) {
  if (!terms_carry_genotypes(fit)) {
    cli::cli_abort(c("The {.val {type}} view reads a GGE biplot; this is an \\
                      {model_info(fit$model)$label} fit.",
                     "i" = "Refit with {.code model = \"gge\"}."), call = call)
  }
}

# Posterior share of draws in which each genotype wins along each direction of the plane
# of the first two terms (symmetric scaling): the genotype with the largest projection
# on an environment's direction has the best fitted G + GE there.
winner_by_direction <- function(terms, n_directions = 360L) {
  angle <- seq(0, 2 * pi, length.out = n_directions + 1L)[-1L] - pi / n_directions
  unit <- rbind(cos(angle), sin(angle))
  pc1 <- scaled_scores(terms, "alpha", 1)
  pc2 <- scaled_scores(terms, "alpha", 2)
  counts <- matrix(0, ncol(pc1), n_directions)
  for (s in seq_len(nrow(pc1))) {
    along <- cbind(pc1[s, ], pc2[s, ]) %*% unit
    best <- max.col(t(along), ties.method = "first")
    counts[cbind(best, seq_len(n_directions))] <- counts[cbind(best, seq_len(n_directions))] + 1
  }
  dimnames(counts) <- list(colnames(pc1), NULL)
  list(angle = angle, probability = counts / nrow(pc1))
}

# The rays of the classical polygon view: from the origin, perpendicular to each side
# of the convex hull of the genotypes, out to `radius`.
polygon_rays <- function(hull, radius) {
  n <- nrow(hull)
  do.call(rbind, lapply(seq_len(n), function(k) {
    a <- hull[k, ]
    b <- hull[k %% n + 1L, ]
    side <- b - a
    foot <- a - sum(a * side) / sum(side^2) * side
    size <- sqrt(sum(foot^2))
    if (size < 1e-12) return(NULL)
    data.frame(x = 0, y = 0, xend = radius * foot[1] / size, yend = radius * foot[2] / size)
  }))
}

gge_polygon_plot <- function(fit, labels = NULL, top = NULL) {
  check_fit(fit, "ammi", "x")
  check_gge_view(fit, "which_won_where")
  check_terms(fit, 2)
  named <- labelled_points(labels, top, colMeans(genotype_mean_draws(fit)),
                           fit$data$environments)
  terms <- term_draws(fit)
  d <- biplot_data(terms, probs = 0.9, ellipses = FALSE)
  g <- d$points[d$points$kind == "genotype", ]
  e <- d$points[d$points$kind == "environment", ]
  hull <- as.matrix(g[rev(grDevices::chull(g$x, g$y)), c("x", "y")])
  radius <- 1.08 * max(sqrt(c(g$x^2 + g$y^2, e$x^2 + e$y^2)))
  won <- winner_by_direction(terms)
  ring <- direction_ring(won, radius)
  winners <- unique(ring$winner)
  shown <- union(named$genotypes, rownames(hull))
  g$text <- ifelse(g$label %in% shown, g$label, "")
  g$winner <- ifelse(g$label %in% winners, g$label, "other")
  e$text <- ifelse(e$label %in% named$environments, e$label, "")
  palette <- winner_palette(winners)
  ggplot2::ggplot() +
    ggplot2::geom_polygon(data = ring, ggplot2::aes(.data$x, .data$y, group = .data$sector,
                                                    fill = .data$winner, alpha = .data$prob),
                          colour = NA) +
    ggplot2::geom_polygon(data = as.data.frame(hull), ggplot2::aes(.data$x, .data$y),
                          fill = NA, colour = "grey30", linewidth = 0.4) +
    ggplot2::geom_segment(data = polygon_rays(hull, radius),
                          ggplot2::aes(.data$x, .data$y, xend = .data$xend, yend = .data$yend),
                          colour = "grey30", linetype = "dashed", linewidth = 0.3) +
    ggplot2::geom_point(data = e, ggplot2::aes(.data$x, .data$y), colour = environment_colour,
                        size = 1.3) +
    ggplot2::geom_point(data = g, ggplot2::aes(.data$x, .data$y, colour = .data$winner),
                        shape = 17, size = 2.2) +
    ggrepel::geom_text_repel(data = rbind(g[c("x", "y", "text")], e[c("x", "y", "text")]),
                             ggplot2::aes(.data$x, .data$y, label = .data$text),
                             size = 3, max.overlaps = Inf, seed = 1, bg.colour = "white",
                             bg.r = 0.12, min.segment.length = 0.3) +
    ggplot2::scale_fill_manual(values = palette, name = "Winner") +
    ggplot2::scale_colour_manual(values = c(palette, other = "grey55"), guide = "none") +
    ggplot2::scale_alpha_continuous(range = c(0.1, 0.9), limits = c(0, 1),
                                    name = "P(wins)") +
    ggplot2::coord_equal() +
    ggplot2::labs(x = biplot_axis(fit, d$share, 1), y = biplot_axis(fit, d$share, 2),
                  title = sprintf("Which won where: GGE biplot of %s", fit$data$response),
                  subtitle = paste("Polygon of the posterior mean genotypes (triangles) and",
                                   "environments (dots);\nring: most probable winner along",
                                   "each direction, shaded by its posterior probability")) +
    korvane_theme() +
    ggplot2::theme(legend.position = "right")
}

# One thin sector of the ring around the biplot per direction, filled by its most
# probable winner.
direction_ring <- function(won, radius) {
  p <- won$probability
  best <- max.col(t(p), ties.method = "first")
  half <- pi / length(won$angle)
  inner <- radius * 1.02
  outer <- radius * 1.12
  do.call(rbind, lapply(seq_along(won$angle), function(k) {
    a <- won$angle[k] + c(-half, half, half, -half) * 1.02
    r <- c(inner, inner, outer, outer)
    data.frame(sector = k, x = r * cos(a), y = r * sin(a), winner = rownames(p)[best[k]],
               prob = unname(p[best[k], k]), row.names = NULL, stringsAsFactors = FALSE)
  }))
}

winner_palette <- function(winners) {
  colours <- grDevices::hcl.colors(max(length(winners), 2L), "Dark 3")
  stats::setNames(colours[seq_along(winners)], winners)
}

# Per-draw evaluation of the test environments in the environment-focused scaling
# (scores lambda_k gamma_jk, over all fitted terms): the length of an environment's
# vector, proportional to the spread of the genotypes' fitted G + GE there
# (discriminating power), and the cosine of its angle with the average environment
# (representativeness).
environment_evaluation_draws <- function(terms) {
  dims <- dim(terms$gamma)
  scores <- lapply(seq_len(dims[3L]), function(k) term_slice(terms$gamma, k) * terms$lambda[, k])
  average <- vapply(scores, rowMeans, numeric(dims[1L]))
  average <- matrix(average, dims[1L])
  length2 <- Reduce(`+`, lapply(scores, function(s) s^2))
  along <- Reduce(`+`, lapply(seq_along(scores), function(k) scores[[k]] * average[, k]))
  power <- sqrt(length2)
  list(discrimination = power,
       representativeness = along / (power * sqrt(rowSums(average^2))))
}

# The posterior summary of environment_evaluation_draws(), one row per environment.
environment_evaluation <- function(fit, probs = 0.9) {
  draws <- environment_evaluation_draws(term_draws(fit))
  colnames(draws$discrimination) <- colnames(draws$representativeness) <- fit$data$environments
  dis <- column_summary(draws$discrimination, probs)
  rep <- column_summary(draws$representativeness, probs)
  data.frame(environment = dis$label, discrimination = dis$mean,
             discrimination_lower = dis$lower, discrimination_upper = dis$upper,
             representativeness = rep$mean, representativeness_lower = rep$lower,
             representativeness_upper = rep$upper, stringsAsFactors = FALSE)
}

gge_discrimination_plot <- function(fit, probs, labels = NULL) {
  check_fit(fit, "ammi", "x")
  check_gge_view(fit, "discriminativeness")
  check_terms(fit, 1)
  # the view shows environments only: genotypes named in `labels` have no point here
  genotypes <- stats::setNames(numeric(length(fit$data$genotypes)), fit$data$genotypes)
  environments <- labelled_points(labels, 0L, genotypes, fit$data$environments)$environments
  d <- environment_evaluation(fit, probs)
  d$text <- ifelse(d$environment %in% environments, d$environment, "")
  many <- nrow(d) > 25
  ggplot2::ggplot(d, ggplot2::aes(.data$representativeness, .data$discrimination)) +
    ggplot2::geom_vline(xintercept = 0, colour = "grey60") +
    ggplot2::geom_linerange(ggplot2::aes(ymin = .data$discrimination_lower,
                                         ymax = .data$discrimination_upper),
                            colour = environment_colour, alpha = if (many) 0.35 else 0.6) +
    ggplot2::geom_linerange(ggplot2::aes(xmin = .data$representativeness_lower,
                                         xmax = .data$representativeness_upper),
                            colour = environment_colour, alpha = if (many) 0.35 else 0.6) +
    ggplot2::geom_point(colour = environment_colour, size = 2) +
    ggrepel::geom_text_repel(ggplot2::aes(label = .data$text), size = if (many) 2.7 else 3.2,
                             max.overlaps = Inf, seed = 1, bg.colour = "white", bg.r = 0.12,
                             min.segment.length = 0.3) +
    ggplot2::scale_x_continuous(limits = c(-1, 1)) +
    ggplot2::expand_limits(y = 0) +
    ggplot2::labs(x = "Representativeness: cosine of the angle with the average environment",
                  y = "Discriminating power: length of the environment vector",
                  title = sprintf("Test environments of %s (GGE)", fit$data$response),
                  subtitle = sprintf(paste("Posterior means with %g%% credible intervals;",
                                           "best at the top right\n(environment-focused",
                                           "scores over all fitted terms)"), 100 * probs)) +
    korvane_theme()
}
