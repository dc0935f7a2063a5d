#' Probabilities of superior performance and stability
#'
#' For each genotype, the posterior probability of being among the best
#' `ceiling(intensity * I)` of the I genotypes: across environments (by the
#' genotype's mean over all environments of the trial) and within each
#' environment (by its cell mean there). These probabilities answer the
#' breeder's question directly: how sure are we that a genotype belongs to the
#' selected fraction, given the data and the model? They take the uncertainty of
#' every genotype into account at once, which a ranking of posterior means does
#' not.
#'
#' For stability fits the result also holds the probability of superior
#' stability: of being among the same best fraction by the smallest deviation
#' variance `sd2` (the genotypes that follow their regression line most
#' closely), and the joint probability of being among the best by mean and by
#' stability in the same posterior draw. A Finlay-Wilkinson fit has one
#' deviation variance shared by all genotypes, so these two are not given there.
#'
#' Ties between draws (which happen only for shared parameters) split the places
#' at the cut equally, so the probabilities of all genotypes add up to the number
#' selected.
#'
#' @param fit A fit from [fit_ammi()] or [fit_stability()].
#' @param intensity Selected fraction of the genotypes, in (0, 1].
#' @param increase `TRUE` when larger responses are better (yield), `FALSE` when
#'   smaller ones are (disease score, days to maturity).
#' @param pairwise Also compute the matrix of P(row genotype better than column
#'   genotype) across environments.
#'
#' @return An object of class `korvane_superior`: a list with
#'   * `overall`: a data frame with one row per genotype: `genotype`, `mean`
#'     (posterior mean of the genotype mean), `prob` (probability of being among
#'     the best), `env_prob` (the probability within each environment, averaged over
#'     the environments), `env_n` (the number of environments where that
#'     probability exceeds 0.5), `n_tested` (the number of environments the genotype
#'     was grown in) and, for stability fits, `sd2` (posterior mean deviation
#'     variance), `prob_stability` and `prob_joint`;
#'   * `within`: a genotype x environment matrix of probabilities;
#'   * `tested`: the genotype x environment matrix of cells with plots (the others
#'     are predicted);
#'   * `pairwise`: the pairwise matrix or `NULL`;
#'   * `n_best`, `intensity`, `increase`, `response`, `model`, `n_draws`.
#'
#'   It has [print()] and [plot()] methods.
#' @seealso [plot.korvane_superior()]
#' @examples
#' trial <- simulate_trial(6, 8, n_replicates = 2, seed = 1)
#' fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 1,
#'                 chains = 2, iter = 300, warmup = 150, seed = 1, progress = FALSE)
#' sup <- prob_superior(fit, intensity = 0.3, pairwise = TRUE)
#' sup
#' @export
prob_superior <- function(fit, intensity = 0.2, increase = TRUE, pairwise = FALSE) {
  check_fit(fit)
  check_draws(fit)
  note_unconverged(fit)
  check_number(intensity, "intensity", 0, 1, open = "min",
               hint = "For example 0.2 selects the best fifth of the genotypes.")
  check_flag(increase, "increase")
  check_flag(pairwise, "pairwise")
  genotypes <- fit$data$genotypes
  n_i <- length(genotypes)
  # round() first: a product such as 0.3 * 10 must select 3 genotypes, not 4.
  n_best <- max(1L, as.integer(ceiling(round(intensity * n_i, 8))))

  pass <- superior_pass(fit, n_best, increase)
  means <- pass$means
  share_mean <- best_share(means, n_best, increase)
  overall <- data.frame(genotype = genotypes, mean = colMeans(means),
                        prob = colMeans(share_mean), row.names = NULL)
  within <- pass$within

  overall$env_prob <- unname(rowMeans(within))
  overall$env_n <- unname(rowSums(within > 0.5))
  overall$n_tested <- unname(n_tested(fit))

  if (identical(model_info(fit$model)$deviation, "genotype")) {
    sd2 <- stability_draws(fit)$sd2
    share_stable <- best_share(sd2, n_best, increase = FALSE)
    overall$sd2 <- colMeans(sd2)
    overall$prob_stability <- colMeans(share_stable)
    overall$prob_joint <- colMeans(share_mean * share_stable)
  }

  new_korvane_superior(
    overall = overall, within = within, tested = tested_cells(fit),
    pairwise = if (pairwise) prob_pairwise(means, increase),
    n_best = n_best, intensity = intensity, increase = increase,
    response = fit$data$response, model = fit$model, n_draws = nrow(means)
  )
}

# One pass over the cell means of every draw, a block of draws at a time: the draws of
# each genotype's mean over the environments (as genotype_mean_draws() gives them), and
# each genotype's probability of being among the best n_best within each environment.
superior_pass <- function(fit, n_best, increase) {
  lab <- fit_labels(fit)
  n_i <- length(lab$genotypes)
  sums <- matrix(0, n_i, length(lab$environments))
  means <- margin_mean_draws(fit, 2L, function(cm) {
    sums <<- sums + kor_best_shares(cm, n_i, n_best, increase)
  })
  list(means = label_dims(means, lab$genotypes),
       within = matrix(sums / nrow(means), n_i, dimnames = unname(lab)))
}

new_korvane_superior <- function(overall, within, tested, pairwise, n_best, intensity, increase,
                                 response, model, n_draws) {
  validate_korvane_superior(structure(
    list(overall = overall, within = within, tested = tested, pairwise = pairwise, n_best = n_best,
         intensity = intensity, increase = increase, response = response, model = model,
         n_draws = n_draws),
    class = "korvane_superior"
  ))
}

validate_korvane_superior <- function(x) {
  is_prob <- function(p) is.null(p) || (is.numeric(p) && all(is.na(p) | (p >= -1e-12 & p <= 1 + 1e-12)))
  o <- x$overall
  n_i <- nrow(o)
  problems <- c(
    if (!is.data.frame(o) || !all(c("genotype", "mean", "prob") %in% names(o)))
      "`overall` needs columns genotype, mean and prob",
    if (!is_prob(o$prob) || !is_prob(o$prob_stability) || !is_prob(o$prob_joint))
      "`overall` holds values outside [0, 1]",
    if (!is.matrix(x$within) || nrow(x$within) != n_i || !is_prob(x$within))
      "`within` must be a genotype x environment matrix of probabilities",
    if (!is.logical(x$tested) || !identical(dim(x$tested), dim(x$within)))
      "`tested` must be a logical matrix the shape of `within`",
    if (!is.null(x$pairwise) && (!is.matrix(x$pairwise) || any(dim(x$pairwise) != n_i) ||
                                   !is_prob(x$pairwise)))
      "`pairwise` must be a square matrix of probabilities",
    if (length(x$n_best) != 1L || x$n_best < 1 || x$n_best > n_i)
      "`n_best` must lie between 1 and the number of genotypes"
  )
  check_valid(x, "korvane_superior", problems)
}

#' @export
print.korvane_superior <- function(x, digits = 3, ...) {
  direction <- if (x$increase) "highest" else "lowest"
  response <- if (is.null(x$response)) "response" else x$response
  cli::cat_line(sprintf("Probability of superior performance (%s model, %d draws)",
                        x$model, x$n_draws))
  cli::cat_line(sprintf("Selected: the %d genotype%s with the %s %s (intensity %s)",
                        x$n_best, if (x$n_best > 1) "s" else "", direction, response,
                        format(x$intensity)))
  o <- x$overall
  shown <- data.frame(genotype = o$genotype, mean = signif(o$mean, digits + 2),
                      prob = round(o$prob, digits))
  if (!is.null(o$prob_stability)) {
    shown$sd2 <- signif(o$sd2, digits)
    shown$prob_stability <- round(o$prob_stability, digits)
    shown$prob_joint <- round(o$prob_joint, digits)
  }
  shown$env_prob <- round(o$env_prob, digits)
  shown$env_n <- o$env_n
  shown$tested <- sprintf("%d/%d", o$n_tested, ncol(x$within))
  ord <- order(-o$prob, if (x$increase) -o$mean else o$mean)
  cli::cat_line()
  print(shown[ord, , drop = FALSE], row.names = FALSE)
  cli::cat_line()
  cli::cat_line("prob: P(among the selected) by the mean over all environments")
  cli::cat_line("env_prob: the same within each environment, averaged over environments")
  cli::cat_line("env_n: number of environments (of ", ncol(x$within), ") where it exceeds 0.5")
  cli::cat_line("tested: environments the genotype was grown in (the others are predicted)")
  if (!is.null(o$prob_stability)) {
    cli::cat_line("prob_stability: P(among as many with the smallest deviation variance sd2)")
    cli::cat_line("prob_joint: P(among both in the same posterior draw)")
  }
  if (!is.null(x$pairwise)) {
    cli::cat_line()
    cli::cat_line("P(row genotype better than column genotype):")
    print(round(x$pairwise, digits))
  }
  invisible(x)
}
