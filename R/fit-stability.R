#' Fit a Bayesian stability model to a multi-environment trial
#'
#' Samples the posterior of a regression stability model with an exact Gibbs sampler. A
#' plot of genotype i in environment j is
#'
#' \deqn{y = \mu + g_i + (1 + b_i) h_j + d_{ij} + e,}{y = mu + g_i + (1 + b_i) h_j + d_ij + e,}
#'
#' with \eqn{e \sim N(0, \sigma^2)}{e ~ N(0, sigma2)} the plot error and
#' \eqn{d_{ij} \sim N(0, \sigma^2_{d})}{d_ij ~ N(0, sd2)} the cell's deviation from the
#' genotype's regression line on the environment effects \eqn{h_j}. The effects g, h and
#' the slope deviations b sum to zero. The models differ in the slopes and the deviation
#' variances:
#'
#' * `"eberhart_russell"`: a slope \eqn{1 + b_i} and a deviation variance
#'   \eqn{\sigma^2_{d,i}} per genotype (Eberhart and Russell, 1966);
#' * `"finlay_wilkinson"`: a slope per genotype and one deviation variance shared by all
#'   (Finlay and Wilkinson, 1963);
#' * `"shukla"`: slopes held at one and a deviation (stability) variance per genotype
#'   (Shukla, 1972).
#'
#' **One plot per cell.** The plot error and a cell's deviation d_ij then enter the data
#' only through their sum, so sigma2 and sd2 are not identified separately; only
#' sigma2 + sd2_i (and, with one deviation variance per genotype, the differences between
#' genotypes) is. Such fits are made anyway, and [print()] and [summary()] say so: the
#' effects, the slopes and the predictions of untested cells (which use the sum) do not
#' depend on the split,
#' and with a deviation variance per genotype the stability probabilities still rank the
#' genotypes by their scatter about their lines. Refusing these fits would take away the
#' slopes, which are the Finlay-Wilkinson measure of stability and are well identified;
#' what cannot be had is the split itself, for which a replicated trial (`replicate`) is
#' needed. For the interaction pattern beyond the regression lines, [fit_ammi()] with
#' terms chosen by [compare_terms()] is the alternative.
#'
#' Cells without plots are allowed; their deviations are drawn from the prior. The chains
#' start from a classical regression fit, jittered per chain, and are run as described in
#' [fit_ammi()] (future plans, seeds, progress, interrupts).
#'
#' @inheritParams fit_ammi
#' @param replicate Optional name of the column holding the replicate (block) of each plot;
#'   a genotype may have only one plot per replicate and environment.
#' @param model `"eberhart_russell"` (the default), `"finlay_wilkinson"` or `"shukla"`.
#' @param priors Prior settings from [stability_priors()] (or a named list of them).
#' @param keep The groups of draws the fit keeps: `NULL` (the default) for all, or some of
#'   `"effects"` (g and h), `"regression"` (the slopes' b and the deviation variances sd2)
#'   and `"cells"` (the deviations d of every cell, genotypes x environments values per
#'   draw: the largest group by far). The grand mean, the error variance and the deviance
#'   are always kept, and the chains run on the complete model whatever is kept (see
#'   [fit_ammi()]). Predictions of cells without plots, leave-one-out and the held-out
#'   checks need `"effects"` and `"regression"`; the means of observed cells (and so
#'   [fitted()], the decisions, `iter = "auto"` and [waic()] unless `pointwise = TRUE`)
#'   need `"cells"` too.
#' @return A fit of class `c("korvane_stability", "korvane_fit")`.
#' @references
#' Finlay, K. W. and Wilkinson, G. N. (1963). The analysis of adaptation in a
#' plant-breeding programme. *Australian Journal of Agricultural Research* 14, 742-754.
#'
#' Eberhart, S. A. and Russell, W. A. (1966). Stability parameters for comparing
#' varieties. *Crop Science* 6, 36-40.
#'
#' Shukla, G. K. (1972). Some statistical aspects of partitioning genotype-environmental
#' components of variability. *Heredity* 29, 237-245.
#' @seealso [fit_ammi()], [stability_priors()]
#' @examples
#' set.seed(2)
#' trial <- expand.grid(site = paste0("S", 1:5), line = paste0("L", 1:4))
#' site_effect <- rnorm(5, 0, 2)
#' trial$yield <- 6 + rnorm(4)[trial$line] +
#'   c(0.8, 1, 1, 1.2)[trial$line] * site_effect[trial$site] + rnorm(20, 0, 0.3)
#' fit <- fit_stability(trial, "yield", "line", "site", chains = 2, iter = 200,
#'                      warmup = 100, seed = 1)
#' summary(fit)
#' @export
fit_stability <- function(data, response, genotype, environment, replicate = NULL,
                          model = "eberhart_russell", priors = stability_priors(),
                          chains = 4, iter = 2000, warmup = NULL, thin = 1, seed = NULL,
                          pointwise = FALSE, progress = interactive(),
                          auto = auto_control(), keep = NULL) {
  check_quoted(c("response", "genotype", "environment", "replicate"))
  fit_model("stability", match.call(),
            trial = list(data = data, response = response, genotype = genotype,
                         environment = environment, replicate = replicate),
            settings = list(model = model, keep = keep),
            priors = priors,
            run = list(chains = chains, iter = iter, warmup = warmup, thin = thin,
                       seed = seed, pointwise = pointwise, progress = progress,
                       auto = auto))
}
