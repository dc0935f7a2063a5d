#' Plot an AMMI or GGE fit
#'
#' Views of the posterior of an AMMI (or GGE) fit:
#' * `"biplot"`: the genotype scores `sqrt(lambda_k) * alpha_ik` and environment
#'   scores `sqrt(lambda_k) * gamma_jk` of the first two terms, at their
#'   posterior means, with the ellipse that holds `probs` of each point's posterior
#'   (a normal approximation from the draws' covariance). Genotypes and
#'   environments that point the same way from the origin interact positively:
#'   the genotype does better there than its main effect predicts. A point whose
#'   ellipse covers the origin has no interaction that the data can establish.
#'   Each axis gives its term's share of the fitted terms' sum of squares
#'   (posterior mean of `lambda_k^2` over the sum over the fitted terms): a share of
#'   the fitted interaction (AMMI) or of the fitted G + GE (GGE), not of the whole
#'   G x E sum of squares of the data. Genotype PC1 scores are oriented to increase
#'   with the genotype means (see [fit_ammi()]).
#' * `"ammi1"`: genotype and environment means against the first scaled
#'   interaction score, with credible intervals on both axes.
#' * `"trace"`: trace plots, one line per chain, of the grand mean, the term
#'   sizes and the common error variance, to check mixing.
#' * `"lambda"`: the posterior of each term size `lambda_k`. A term whose size is
#'   not clearly separated from the next one, or from zero, is weakly supported;
#'   see also [compare_terms()].
#' * `"which_won_where"`: for GGE fits, the polygon view of Yan et al. (2000): the
#'   convex hull of the genotypes' posterior mean scores, the rays perpendicular to its
#'   sides, and around it a ring showing, for every direction of the plane, the most
#'   probable winner (largest projection, the best fitted G + GE of an environment in
#'   that direction) shaded by its posterior probability. For AMMI fits, the winner map
#'   of [which_won_where()] from the full model's cell means.
#' * `"mean_stability"`: mean performance against stability, with credible
#'   intervals and quadrant probabilities (see [stability_index()]): WAASB for AMMI
#'   fits, the distance from the average-environment axis for GGE fits, whose
#'   performance is the projection on that axis.
#' * `"discriminativeness"` (GGE fits): each test environment's discriminating power
#'   (length of its vector in the environment-focused scaling, `lambda_k * gamma_jk`
#'   over all fitted terms) against its representativeness (cosine of its angle with the
#'   average environment), with credible intervals.
#'
#' The views label every environment and the `top` best genotypes (by posterior mean),
#' or, with `labels`, the genotypes and environments named there and the `top` best
#' genotypes; the rest are points. The biplot draws the ellipses of a kind of point only
#' when there are at most 20 of them, unless asked.
#'
#' @param x A fit from [fit_ammi()].
#' @param type One of `"biplot"`, `"ammi1"`, `"trace"`, `"lambda"`,
#'   `"which_won_where"`, `"mean_stability"`, `"discriminativeness"`.
#' @param probs Level of the credible ellipses and intervals (default 0.9).
#' @param labels The points to label: `NULL` (the default) for every environment and
#'   the `top` best genotypes; else a character vector of genotype and environment
#'   names, labelled with the `top` best genotypes (`character(0)`: those alone).
#' @param top Number of genotypes with the best posterior mean to label; by default
#'   (`NULL`) all of them on trials with at most 20 genotypes, else 10.
#' @param ellipses Which credible ellipses a biplot draws: `"both"`,
#'   `"genotypes"`, `"environments"` or `"none"`. By default (`NULL`) those of each
#'   kind of point that has at most 20 points.
#' @param ... Not used; any argument given here is an error.
#' @return A [ggplot2::ggplot()] object.
#' @references Yan, W., Hunt, L. A., Sheng, Q. and Szlavnics, Z. (2000). Cultivar
#'   evaluation and mega-environment investigation based on the GGE biplot. *Crop
#'   Science* 40, 597-605.
#'
#'   Yan, W. (2001). GGEbiplot: a Windows application for graphical analysis of
#'   multienvironment trial data and other types of two-way data. *Agronomy Journal*
#'   93, 1111-1118.
#' @examples
#' trial <- simulate_trial(6, 8, n_replicates = 2, seed = 1)
#' fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 2,
#'                 chains = 2, iter = 300, warmup = 150, seed = 1, progress = FALSE)
#' plot(fit)
#' plot(fit, type = "ammi1", labels = c("E1", "E2", "G3"), top = 2)
#' plot(fit, type = "trace")
#' plot(fit, type = "lambda")
#' plot(fit, type = "which_won_where")
#' plot(fit, type = "mean_stability")
#' gge <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 2, model = "gge",
#'                 chains = 2, iter = 300, warmup = 150, seed = 1, progress = FALSE)
#' plot(gge, type = "which_won_where")
#' plot(gge, type = "discriminativeness")
#' plot(gge, type = "mean_stability")
#' @export
plot.korvane_ammi <- function(x, type = c("biplot", "ammi1", "trace", "lambda",
                                          "which_won_where", "mean_stability",
                                          "discriminativeness"),
                              probs = 0.9, labels = NULL, top = NULL, ellipses = NULL,
                              ...) {
  check_dots_empty(list(...), "plot", c("x", "type", "probs", "labels", "top", "ellipses"))
  check_draws(x, "x")
  type <- check_choice(type, ammi_views, "type")
  check_levels(probs, single = TRUE)
  switch(type,
         biplot = ammi_biplot(x, probs, labels, top, ellipses),
         ammi1 = ammi1_plot(x, probs, labels, top),
         trace = ammi_trace_plot(x),
         lambda = ammi_lambda_plot(x, probs),
         which_won_where = if (terms_carry_genotypes(x)) gge_polygon_plot(x, labels, top)
                           else plot(which_won_where(x)),
         mean_stability = plot(stability_index(x, probs = probs), labels = labels, top = top),
         discriminativeness = gge_discrimination_plot(x, probs, labels))
}

ammi_views <- c("biplot", "ammi1", "trace", "lambda", "which_won_where", "mean_stability",
                "discriminativeness")

# The scaled scores that a biplot shows: the interaction of a cell is the inner
# product of its genotype's and environment's scaled score vectors.
scaled_scores <- function(terms, which = c("alpha", "gamma"), k) {
  which <- match.arg(which)
  scores <- terms[[which]][, , k, drop = TRUE]
  if (is.null(dim(scores))) scores <- matrix(scores, ncol = dim(terms[[which]])[2])
  colnames(scores) <- dimnames(terms[[which]])[[2]]
  scores * sqrt(terms$lambda[, k])
}

biplot_data <- function(terms, probs, ellipses = TRUE) {
  one_side <- function(which, kind) {
    pc1 <- scaled_scores(terms, which, 1)
    pc2 <- scaled_scores(terms, which, 2)
    labs <- colnames(pc1)
    points <- data.frame(kind = kind, label = labs, x = colMeans(pc1), y = colMeans(pc2),
                         stringsAsFactors = FALSE)
    if (!ellipses) return(list(points = points))
    ellipses <- do.call(rbind, lapply(seq_along(labs), function(i) {
      e <- credible_ellipse(cbind(pc1[, i], pc2[, i]), probs)
      if (is.null(e)) return(NULL)
      cbind(kind = kind, label = labs[i], e, stringsAsFactors = FALSE)
    }))
    list(points = points, ellipses = ellipses)
  }
  g <- one_side("alpha", "genotype")
  e <- one_side("gamma", "environment")
  lam2 <- colMeans(terms$lambda^2)
  list(points = rbind(g$points, e$points), ellipses = rbind(g$ellipses, e$ellipses),
       share = lam2 / sum(lam2))
}

# The axis title of term k: its scaled score and its share of the fitted terms.
biplot_axis <- function(fit, share, k) {
  what <- if (terms_carry_genotypes(fit)) "G + GE" else "interaction"
  sprintf("PC%d: sqrt(lambda%d) x score (%.0f%% of the %d fitted %s terms)", k, k,
          100 * share[k], fit$n_terms, what)
}

# The ellipses a biplot draws: those asked for, or by default those of each kind with at
# most 20 points.
biplot_ellipse_kinds <- function(ellipses, n_genotypes, n_environments) {
  if (is.null(ellipses)) {
    return(c("genotype", "environment")[c(n_genotypes, n_environments) <= 20L])
  }
  ellipses <- check_choice(ellipses, c("both", "genotypes", "environments", "none"),
                           "ellipses", call = parent.frame(2L))
  switch(ellipses, both = c("genotype", "environment"), genotypes = "genotype",
         environments = "environment", none = character(0))
}

ammi_biplot <- function(fit, probs, labels = NULL, top = NULL, ellipses = NULL) {
  check_fit(fit, "ammi", "x")
  check_terms(fit, 2)
  keep_kinds <- biplot_ellipse_kinds(ellipses, length(fit$data$genotypes),
                                     length(fit$data$environments))
  named <- labelled_points(labels, top, colMeans(genotype_mean_draws(fit)),
                           fit$data$environments)
  shown <- named$genotypes
  d <- biplot_data(term_draws(fit), probs, ellipses = length(keep_kinds) > 0L)
  pts <- d$points
  pts$kind <- factor(pts$kind, c("genotype", "environment"))
  # Every point stays in the label layer, unlabelled ones with an empty label, so that
  # the repelled labels keep clear of all points and not only of the labelled ones.
  pts$genotype_label <- ifelse(pts$kind == "genotype" & pts$label %in% shown, pts$label, "")
  pts$environment_label <- ifelse(pts$kind == "environment" & pts$label %in% named$environments,
                                  pts$label, "")
  ell <- d$ellipses %||% data.frame(kind = character(0), label = character(0), x = numeric(0),
                                    y = numeric(0))
  ell$kind <- factor(ell$kind, levels(pts$kind))
  ell$group <- paste(ell$kind, ell$label)
  ell <- ell[ell$kind %in% keep_kinds, , drop = FALSE]
  many <- nrow(pts) > 60
  ggplot2::ggplot(pts, ggplot2::aes(.data$x, .data$y, colour = .data$kind)) +
    ggplot2::geom_hline(yintercept = 0, colour = "grey60") +
    ggplot2::geom_vline(xintercept = 0, colour = "grey60") +
    ggplot2::geom_path(data = ell[ell$kind == "environment", , drop = FALSE],
                       ggplot2::aes(group = .data$group), alpha = 0.35, linewidth = 0.3) +
    ggplot2::geom_path(data = ell[ell$kind == "genotype", , drop = FALSE],
                       ggplot2::aes(group = .data$group), alpha = 0.8, linewidth = 0.6) +
    ggplot2::geom_point(ggplot2::aes(shape = .data$kind, size = .data$kind),
                        alpha = if (many) 0.7 else 1) +
    ggrepel::geom_text_repel(
      ggplot2::aes(label = .data$environment_label), size = if (many) 2.7 else 3.2,
      max.overlaps = Inf, min.segment.length = 0.3, segment.alpha = 0.5,
      bg.colour = "white", bg.r = 0.12, seed = 1, show.legend = FALSE) +
    ggrepel::geom_text_repel(
      ggplot2::aes(label = .data$genotype_label), size = 3.4, fontface = "bold",
      max.overlaps = Inf, min.segment.length = 0.2, bg.colour = "white", bg.r = 0.15,
      seed = 1, show.legend = FALSE, box.padding = 0.35) +
    ggplot2::scale_colour_manual(values = c(genotype = genotype_colour,
                                            environment = environment_colour),
                                 limits = c("genotype", "environment"), name = NULL) +
    ggplot2::scale_shape_manual(values = c(genotype = 17, environment = 16), guide = "none") +
    ggplot2::scale_size_manual(values = c(genotype = if (many) 1.8 else 2.8,
                                          environment = 1.4), guide = "none") +
    ggplot2::guides(colour = ggplot2::guide_legend(
      override.aes = list(shape = c(17, 16), linetype = 0, size = 2.5))) +
    ggplot2::coord_equal() +
    ggplot2::labs(x = biplot_axis(fit, d$share, 1), y = biplot_axis(fit, d$share, 2),
                  title = sprintf("%s biplot of %s", model_info(fit$model)$label, fit$data$response),
                  subtitle = biplot_subtitle(probs, keep_kinds, shown, length(fit$data$genotypes))) +
    korvane_theme()
}

biplot_subtitle <- function(probs, kinds, shown, n_genotypes) {
  ellipses <- if (length(kinds) == 2L) sprintf("with %g%% credible ellipses", 100 * probs) else
    if (length(kinds) == 1L) sprintf("with %g%% credible ellipses of the %ss", 100 * probs, kinds) else
      "(ellipses off)"
  named <- if (length(shown) < n_genotypes) {
    sprintf("; %d of %d genotypes labelled", length(shown), n_genotypes)
  } else ""
  paste0("Posterior means ", ellipses, named)
}
