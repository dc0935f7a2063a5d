#' Plot an AMMI or GGE fit
#'
#' Four views of the posterior of an AMMI (or GGE) fit:
#' * `"biplot"`: the genotype scores `sqrt(lambda_k) * alpha_ik` and environment
#'   scores `sqrt(lambda_k) * gamma_jk` of the first two terms, at their
#'   posterior means, each with the ellipse that holds `prob` of its posterior
#'   (a normal approximation from the draws' covariance). Genotypes and
#'   environments that point the same way from the origin interact positively:
#'   the genotype does better there than its main effect predicts. A point whose
#'   ellipse covers the origin has no interaction that the data can establish.
#' * `"ammi1"`: genotype and environment means against the first scaled
#'   interaction score, with credible intervals on both axes.
#' * `"trace"`: trace plots, one line per chain, of the grand mean, the term
#'   sizes and the common error variance, to check mixing.
#' * `"lambda"`: the posterior of each term size `lambda_k`. A term whose size is
#'   not clearly separated from the next one, or from zero, is weakly supported;
#'   see also [compare_terms()].
#'
#' @param x A fit from [fit_ammi()].
#' @param type One of `"biplot"`, `"ammi1"`, `"trace"`, `"lambda"`.
#' @param prob Probability of the credible ellipses and intervals.
#' @param labels Environments to label: `NULL` labels all of them, a character
#'   vector labels only those named (useful on trials with many environments),
#'   `character(0)` labels none. Genotypes are always labelled.
#' @param ellipses Which credible ellipses a biplot draws: `"both"`,
#'   `"genotypes"`, `"environments"` or `"none"`. On trials with many
#'   environments, `"genotypes"` keeps the picture uncluttered.
#' @param ... Not used.
#' @return A [ggplot2::ggplot()] object.
#' @examples
#' trial <- simulate_trial(6, 8, n_replicates = 2, seed = 1)
#' fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 2,
#'                 chains = 2, iter = 300, warmup = 150, seed = 1, progress = FALSE)
#' plot(fit)
#' plot(fit, type = "ammi1", labels = c("E1", "E2"))
#' plot(fit, type = "trace")
#' plot(fit, type = "lambda")
#' @export
plot.korvane_ammi <- function(x, type = c("biplot", "ammi1", "trace", "lambda"), prob = 0.9,
                              labels = NULL, ellipses = "both", ...) {
  check_draws(x, "x")
  type <- check_choice(type, c("biplot", "ammi1", "trace", "lambda"), "type")
  check_prob(prob, "prob")
  switch(type,
         biplot = ammi_biplot(x, prob, labels, ellipses),
         ammi1 = ammi1_plot(x, prob, labels),
         trace = ammi_trace_plot(x),
         lambda = ammi_lambda_plot(x, prob))
}

# The scaled scores that a biplot shows: the interaction of a cell is the inner
# product of its genotype's and environment's scaled score vectors.
scaled_scores <- function(terms, which = c("alpha", "gamma"), k) {
  which <- match.arg(which)
  scores <- terms[[which]][, , k, drop = TRUE]
  if (is.null(dim(scores))) scores <- matrix(scores, ncol = dim(terms[[which]])[2])
  colnames(scores) <- dimnames(terms[[which]])[[2]]
  scores * sqrt(terms$lambda[, k])
}

biplot_data <- function(terms, prob) {
  one_side <- function(which, kind) {
    pc1 <- scaled_scores(terms, which, 1)
    pc2 <- scaled_scores(terms, which, 2)
    labs <- colnames(pc1)
    points <- data.frame(kind = kind, label = labs, x = colMeans(pc1), y = colMeans(pc2),
                         stringsAsFactors = FALSE)
    ellipses <- do.call(rbind, lapply(seq_along(labs), function(i) {
      e <- credible_ellipse(cbind(pc1[, i], pc2[, i]), prob)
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

ammi_biplot <- function(fit, prob, labels, ellipses = "both") {
  check_fit(fit, "ammi", "x")
  check_terms(fit, 2)
  ellipses <- check_choice(ellipses, c("both", "genotypes", "environments", "none"), "ellipses")
  env_labels <- check_labels(labels, fit$data$environments)
  d <- biplot_data(term_draws(fit), prob)
  pts <- d$points
  pts$kind <- factor(pts$kind, c("genotype", "environment"))
  # Every point stays in both label layers, unlabelled ones with an empty label, so that
  # the repelled labels keep clear of all points and not only of their own kind.
  pts$genotype_label <- ifelse(pts$kind == "genotype", pts$label, "")
  pts$environment_label <- ifelse(pts$kind == "environment" & pts$label %in% env_labels,
                                  pts$label, "")
  ell <- d$ellipses
  ell$kind <- factor(ell$kind, levels(pts$kind))
  ell$group <- paste(ell$kind, ell$label)
  keep_kinds <- switch(ellipses, both = c("genotype", "environment"), genotypes = "genotype",
                       environments = "environment", none = character(0))
  ell <- ell[ell$kind %in% keep_kinds, , drop = FALSE]
  many <- length(fit$data$environments) > 25
  axis <- function(k) sprintf("PC%d: sqrt(lambda%d) x score (%.0f%% of fitted interaction)",
                              k, k, 100 * d$share[k])
  ggplot2::ggplot(pts, ggplot2::aes(.data$x, .data$y, colour = .data$kind)) +
    ggplot2::geom_hline(yintercept = 0, colour = "grey60") +
    ggplot2::geom_vline(xintercept = 0, colour = "grey60") +
    ggplot2::geom_path(data = ell[ell$kind == "environment", , drop = FALSE],
                       ggplot2::aes(group = .data$group), alpha = if (many) 0.2 else 0.35,
                       linewidth = 0.3) +
    ggplot2::geom_path(data = ell[ell$kind == "genotype", , drop = FALSE],
                       ggplot2::aes(group = .data$group), alpha = 0.8, linewidth = 0.6) +
    ggplot2::geom_point(ggplot2::aes(shape = .data$kind, size = .data$kind)) +
    ggrepel::geom_text_repel(
      ggplot2::aes(label = .data$environment_label), size = if (many) 2.7 else 3.2,
      max.overlaps = Inf, min.segment.length = 0.3, segment.alpha = 0.5,
      bg.colour = "white", bg.r = 0.12, seed = 1, show.legend = FALSE) +
    ggrepel::geom_label_repel(
      ggplot2::aes(label = .data$genotype_label), size = 3.6, fontface = "bold",
      max.overlaps = Inf, seed = 1, show.legend = FALSE, box.padding = 0.4,
      label.padding = ggplot2::unit(0.15, "lines"), fill = grDevices::adjustcolor("white", 0.85)) +
    ggplot2::scale_colour_manual(values = c(genotype = genotype_colour,
                                            environment = environment_colour),
                                 limits = c("genotype", "environment"), name = NULL) +
    ggplot2::scale_shape_manual(values = c(genotype = 17, environment = 16), guide = "none") +
    ggplot2::scale_size_manual(values = c(genotype = 2.8, environment = 1.4), guide = "none") +
    ggplot2::guides(colour = ggplot2::guide_legend(
      override.aes = list(shape = c(17, 16), linetype = 0, size = 2.5))) +
    ggplot2::coord_equal() +
    ggplot2::labs(x = axis(1), y = axis(2),
                  title = sprintf("%s biplot of %s", model_info(fit$model)$label, fit$data$response),
                  subtitle = sprintf("Posterior means with %g%% credible ellipses", 100 * prob)) +
    korvane_theme()
}
