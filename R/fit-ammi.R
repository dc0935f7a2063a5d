#' Fit a Bayesian AMMI or GGE model to a multi-environment trial
#'
#' Samples the posterior of the additive main effects and multiplicative interaction
#' (AMMI) model, or of the genotype plus genotype-by-environment (GGE) model, with an exact
#' Gibbs sampler. A plot of genotype i in environment j has mean
#'
#' \deqn{\mu + \tau_i + \delta_j + \sum_{k=1}^{Q} \lambda_k \alpha_{ik} \gamma_{jk}}{mu +
#'   tau_i + delta_j + sum_k lambda_k alpha_ik gamma_jk}
#'
#' and normal error with variance \eqn{\sigma^2} (or \eqn{\sigma^2_j} with
#' `variance = "environment"`). The effects sum to zero, the term sizes are ordered,
#' \eqn{\lambda_1 > \dots > \lambda_Q > 0}, and the score vectors are orthonormal and
#' centred. With `model = "gge"` the genotype effects are held at zero, so the terms
#' carry the genotype main effects with the interaction (the environment scores are then
#' not centred).
#'
#' The genotype effects are random, \eqn{	au_i \sim N(0, \sigma^2_	au)}{tau_i ~ N(0,
#' sigma2_tau)}, with their variance drawn with the rest (see [ammi_priors()]): a genotype
#' seen in few environments is shrunk towards the others as in a mixed model with random
#' genotypes. `ammi_priors(tau_var = )` fixes their prior variance instead. With
#' `cell_effects` each cell has an effect \eqn{r_{ij} \sim N(0, \sigma^2_r)}{r_ij ~ N(0,
#' sigma2_r)} beyond the terms, the interaction they leave, told apart from plot error by
#' the plots of a cell: the error variance is then the plots' alone, and a cell mean is
#' predicted with the interaction the terms miss. Both need the observed-data sampler.
#'
#' Trials may be unbalanced, and two exact samplers of the same posterior serve them
#' (`sampler`). The augmenting one (`"augment"`) completes every cell in each iteration by
#' drawing its missing plots (up to `n_rep`) from the current model and then draws each
#' block from its complete-table law; it is fast, but on sparse trials (many empty
#' cells) the completed cells keep agreeing with the current terms and the chains mix
#' slowly. The observed-data one (`"observed"`) never completes a cell: every cell enters
#' through its number of plots and their mean, the effects \eqn{(\mu, \tau, \delta)}
#' are drawn as one Gaussian block, the scores from Bingham-von Mises-Fisher laws weighted
#' by the plots of each cell (the genotype scores with the genotype effects integrated
#' out, so that a genotype seen in few environments moves its effect and its scores
#' together), and a joint move redraws the term sizes with a rotation of the terms inside
#' the plane their scores span, so that terms of nearly equal size can exchange. Each
#' score column is swept along its ambient coordinates (one genotype or environment at a
#' time, within the constraints), at a cost linear in the number of genotypes or
#' environments. Then each genotype in turn moves its scores on all terms, their sizes
#' and its main effect together (given the environment scores' span), and each
#' environment likewise: a genotype tested in one or two environments, or an environment
#' effect that trades off against the interaction, moves freely instead of being held by
#' the unit length of the score columns. Its chains start from a shrunken classical fit (the least-squares fit
#' over-fits the interaction when cells are empty). `"auto"` (the default) uses the
#' observed-data sampler whenever a plot is missing (an empty cell or a cell with fewer
#' than `n_rep` plots) or random genotype or cell effects are drawn, and the augmenting
#' one for a complete table without them, where both give the same posterior and
#' completion never runs. The augmenting sampler cannot draw the variances of random
#' effects: with `sampler = "augment"` the genotype effects have the fixed prior variance
#' `tau_var`. Genotype-environment combinations absent
#' from the trial are estimated from the model either way. [extend_fit()] continues with
#' the sampler the fit ran with, which `print()` and `summary()` name. The refits of
#' cross-validation ([compare_terms()], [cv_check()]) leave their held-out cells empty:
#' with `"auto"` they use the sampler it chooses for the training trial (the
#' observed-data one), with a sampler named here that one.
#'
#' The chains start from a classical least-squares AMMI fit (missing cells imputed
#' iteratively, interaction by singular value decomposition), jittered per chain. The
#' signs of each term are aligned with those of the classical fit so that the chains
#' agree on them. The classical fit is oriented so that the genotype scores of the first
#' term correlate positively with the genotype means (better genotypes lie to the right
#' of a biplot, for AMMI and GGE alike); the other terms keep the signs of the singular
#' value decomposition. Chains are run with [future.apply::future_lapply()]: set a
#' [future::plan()] such as `multisession` to run them in parallel; with `seed` given the
#' draws are the same under any plan. Progress is reported through \pkg{progressr}. The run
#' is made in stretches of iterations (option `korvane.chunk_size`, by default a tenth of
#' `iter` and at least 200; `Inf` runs every chain as one future, one job of a cluster's
#' scheduler under future.batchtools, see `vignette("cluster")`); an interrupt returns the
#' draws of the stretches finished, with a warning, and [extend_fit()] continues such a
#' fit, or any other, draw for draw. A worker that fails (a cluster job killed, a lost
#' process) ends the run with an error of class `korvane_error_worker` whose field `fit`
#' holds the fit with the stretches finished before. With
#' `iter = "auto"` the chains run until they have converged (see [auto_control()]).
#' Before anything of the trial's size is allocated, the memory of the run is estimated
#' from the numbers of genotypes, environments and plots (the genotype x environment
#' tables, the samplers' contrast bases of order I and J, and the kept draws), and a run
#' that would need more than `options(korvane.max_bytes)` (by default 8e9 bytes), the
#' machine's memory or what the process's address-space limit leaves is refused at once,
#' with the estimate.
#'
#' The sampler works on the response centred at its mean and divided by its standard
#' deviation; the cell sums are formed from these values, the priors (given in the data's
#' units) are mapped in and the draws, deviances and per-plot log-likelihoods mapped back
#' exactly. The posterior therefore does not depend on the offset or the scale of the
#' response: yields of 1e9 + y or 1e-100 * y give the posterior of y shifted or scaled.
#'
#' @param data A data frame in long format, one row per plot.
#' @param response,genotype,environment Names (strings) of the columns holding the
#'   response, the genotype and the environment of each plot.
#' @param replicate Optional name of the column holding the replicate (block) of each
#'   plot; its number of distinct labels is taken as the planned number of plots per cell,
#'   and a genotype may have only one plot per replicate and environment.
#' @param n_terms Number of multiplicative terms Q. At most `min(I - 1, J - 1)` for AMMI
#'   and `min(I - 1, J)` for GGE, with I genotypes and J environments.
#' @param model `"ammi"` (the default) or `"gge"`.
#' @param variance `"common"` for one error variance, `"environment"` for one per
#'   environment.
#' @param priors Prior settings from [ammi_priors()] (or a named list of them).
#' @param chains Number of chains.
#' @param iter `"auto"` (the default) to run until every parameter the summary reports and
#'   every cell mean has converged, or for at most five minutes (targets and limits in
#'   `auto`; see [auto_control()]), or a number of iterations per chain, warm-up included.
#'   A fit of either kind that misses the targets warns when it is made.
#' @param warmup Number of warm-up iterations per chain; they are not stored. By default
#'   half of `iter`, at most 1000. With `iter = "auto"` the warm-up to start with (by
#'   default 1000); it is extended while the chains have not mixed.
#' @param thin Keep every `thin`-th iteration after the warm-up.
#' @param seed `NULL` or a whole number that fixes all random numbers of the fit.
#' @param pointwise How the per-plot summaries of the log-likelihood that [waic()] reads
#'   are formed. `FALSE` (the default): once the run ends, from the kept draws, which
#'   costs a few per cent of the run; they then need the draws the cell means are made of
#'   (see `keep`). `TRUE`: accumulated by the sampler at every kept iteration, whatever is
#'   kept, at a cost per iteration that grows with the number of plots (at breeding scale
#'   two to three times the iteration itself). Both give the same WAIC to rounding. A fit
#'   with cell effects (`cell_effects`) always accumulates them, as it stores no cell effects.
#' @param progress Show a progress bar (one over all chains, with the time left) and the
#'   package's messages.
#' @param auto The targets and limits from [auto_control()]: those an automatic run runs
#'   to, and those any fit is judged by when it is made.
#' @param n_rep Planned number of plots per cell. By default the largest number of
#'   replicate labels within one environment (labels may be shared by all environments or
#'   nested in them), or without `replicate` the largest number of plots of a cell.
#' @param keep The groups of draws the fit keeps: `NULL` (the default) for all, or some of
#'   `"effects"` (the genotype and environment effects), `"terms"` (the term sizes
#'   lambda) and `"scores"` (the genotype and environment scores). The grand mean, the
#'   error variance(s) and the deviance are always kept. The chains run on the complete
#'   model whatever is kept and end with their complete state, so [extend_fit()]
#'   continues them exactly; what is not kept is dropped as each stretch of iterations
#'   returns. Methods that need a group the fit did not keep stop and name it: the cell
#'   means (and so [predict()], [fitted()], [loo()], the decisions and the plots built on
#'   them, `iter = "auto"`, which checks every cell mean, and [waic()] unless `pointwise =
#'   TRUE`) need all three groups. At
#'   the scale of a breeding programme the scores dominate the memory of the draws (see
#'   `vignette("cluster")`).
#' @param sampler `"auto"` (the default), `"augment"` or `"observed"`: the sampler, as
#'   described above. The fit records the one that ran in `fit$sampler`.
#' @param cell_effects Whether each cell has a random effect beyond the terms (see above):
#'   `TRUE`, `FALSE`, or `NULL` (the default) for cell effects where some cell has
#'   several plots (with one plot per cell they cannot be told from plot error).
#' @return A fit of class `c("korvane_ammi", "korvane_fit")`, with the draws of every chain,
#'   the trial's cell summaries, the resolved priors and starting values, the run settings
#'   and the call. See [summary.korvane_fit()], [as_draws_array.korvane_fit()],
#'   [predict.korvane_fit()] and [waic.korvane_fit()].
#' @references
#' Gauch, H. G. (1992). *Statistical Analysis of Regional Yield Trials: AMMI Analysis of
#' Factorial Designs*. Elsevier.
#'
#' Yan, W., Hunt, L. A., Sheng, Q. and Szlavnics, Z. (2000). Cultivar evaluation and
#' mega-environment investigation based on the GGE biplot. *Crop Science* 40, 597-605.
#'
#' Viele, K. and Srinivasan, C. (2000). Parsimonious estimation of multiplicative
#' interaction in analysis of variance using Kullback-Leibler information. *Journal of
#' Statistical Planning and Inference* 84, 201-219.
#'
#' Crossa, J., Perez-Elizalde, S., Jarquin, D., Cotes, J. M., Viele, K., Liu, G. and
#' Cornelius, P. L. (2011). Bayesian estimation of the additive main effects and
#' multiplicative interaction model. *Crop Science* 51, 1458-1469.
#' @seealso [fit_stability()], [ammi_priors()]
#' @examples
#' set.seed(1)
#' trial <- expand.grid(block = 1:2, site = paste0("S", 1:4), line = paste0("L", 1:5))
#' trial$yield <- 5 + rnorm(5)[trial$line] + rnorm(4, 0, 2)[trial$site] + rnorm(40, 0, 0.3)
#' fit <- fit_ammi(trial, "yield", "line", "site", replicate = "block", n_terms = 1,
#'                 chains = 2, iter = 200, warmup = 100, seed = 1)
#' fit
#' @export
fit_ammi <- function(data, response, genotype, environment, replicate = NULL, n_terms = 2,
                     model = "ammi", variance = c("common", "environment"),
                     priors = ammi_priors(), chains = 4, iter = "auto", warmup = NULL,
                     thin = 1, seed = NULL, pointwise = FALSE, progress = interactive(),
                     n_rep = NULL, auto = auto_control(), keep = NULL,
                     sampler = c("auto", "augment", "observed"), cell_effects = NULL) {
  check_quoted(c("response", "genotype", "environment", "replicate"))
  fit_model("ammi", match.call(),
            trial = list(data = data, response = response, genotype = genotype,
                         environment = environment, replicate = replicate),
            settings = list(model = model, variance = variance, n_terms = n_terms,
                            n_rep = n_rep, keep = keep, sampler = sampler,
                            cell_effects = cell_effects),
            priors = priors,
            run = list(chains = chains, iter = iter, warmup = warmup, thin = thin,
                       seed = seed, pointwise = pointwise, progress = progress,
                       auto = auto))
}
