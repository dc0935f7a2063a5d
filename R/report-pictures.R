# The pictures of a fit's report, each with one sentence on how to read it, grouped by
# the section that shows them. A picture whose draws the fit did not keep is left out.

fit_pictures <- function(fit, results, dir) {
  picture <- function(name, caption, make, width = 8, height = 6) {
    view <- tryCatch(make(), korvane_error_not_kept = function(e) NULL)
    if (is.null(view)) return(character(0))
    path <- file.path(dir, paste0(name, ".png"))
    ggplot2::ggsave(path, view, width = width, height = height, dpi = 96, bg = "white")
    stats::setNames(path, caption)
  }
  tall <- function(n) min(12, 2.5 + 0.25 * n)
  n_i <- length(fit$data$genotypes)
  n_j <- length(fit$data$environments)
  sup <- results$superiority
  won <- results$winners
  c(list(
    decision = if (!is.null(sup)) picture("superior", superior_caption(sup), function() {
      plot(sup, type = "overall")
    }, height = tall(n_i)),
    winners = if (!is.null(won)) c(
      picture("winners", paste(
        "The probability that each genotype has the best cell mean in each environment",
        "(yellow near 1, dark near 0), environments grouped by mega-environment; crosses",
        "mark cells the trial did not test, whose means the model predicts."),
        function() plot(won$won), width = 10, height = tall(n_i)),
      picture("mega", paste(
        "For each environment, the probability that its winner is its group's winner: short",
        "bars mark environments that belong to their group only loosely."),
        function() plot(won$mega), height = tall(n_j))),
    ranks = if (!is.null(results$ranks)) picture("ranks", paste(
      "The probability of each rank for each genotype, the best at the top: one dark square",
      "is a sure rank, grey squares over several ranks an uncertain one."),
      function() plot(results$ranks), height = tall(n_i))),
    family_pictures(fit, results, picture))
}

# The pictures of a family's own views: the sections that show them (means, stability,
# technical) and the picture files with their captions.
family_pictures <- function(fit, results, picture) UseMethod("family_pictures")

#' @exportS3Method
family_pictures.korvane_ammi <- function(fit, results, picture) {
  indices <- results$stability
  list(
    means = interaction_picture(fit, picture),
    stability = if (length(indices)) picture("mean_stability", paste(
      "Mean performance against the stability index (smaller is more stable), with 90%",
      "credible intervals: the genotypes in the corner marked \"better, stable\" beat the",
      "averages (the dashed lines) on both, and the colour is the probability of both at once."),
      function() plot(indices[[1L]])),
    technical = picture("trace", paste(
      "The draws of each chain, iteration by iteration: chains that wander around the same",
      "level like noise have converged; a chain apart from the others has not."),
      function() plot(fit, type = "trace")))
}

#' @exportS3Method
family_pictures.korvane_stability <- function(fit, results, picture) {
  list(stability = picture("stability", paste(
    "Each genotype's mean against its slope on the environment effects, with 90% credible",
    "intervals: a slope above 1 responds more than the average genotype to good",
    "environments, below 1 less."), function() plot(fit, type = "mean_slope")))
}

superior_caption <- function(sup) {
  sprintf(paste("Each genotype's probability of being among the best %d by its mean over all",
                "environments: the longer the line, the surer; the numbers after a name are the",
                "environments it was tested in and all environments."), sup$n_best)
}

# The interaction pattern of an AMMI or GGE fit: the biplot of two terms, or the AMMI1
# view of one.
interaction_picture <- function(fit, picture) {
  terms <- fit$n_terms %||% 0L
  if (terms == 0L) return(character(0))
  if (terms == 1L) {
    return(picture("ammi1", paste(
      "Means across, scores on the interaction term up: genotypes and environments whose",
      "scores have the same sign favour each other, the more so the further from zero."),
      function() plot(fit, type = "ammi1")))
  }
  # GGE terms carry the genotype means with the interaction
  gains <- if (isTRUE(model_info(fit$model)$genotype_effects)) "better than its mean" else
    "well"
  picture("biplot", sprintf(paste(
    "Genotypes and environments on the first two terms: a genotype does %s where the",
    "environments lie in its direction from the centre, and each ellipse holds its point",
    "with 90%% posterior probability."), gains),
    function() plot(fit, type = "biplot"), height = 7)
}
