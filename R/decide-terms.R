#' Choose the number of multiplicative terms by WAIC
#'
#' Fits [fit_ammi()] once for each number of terms and compares the fits by the
#' widely applicable information criterion (WAIC, Watanabe 2010), through
#' [loo::loo_compare()]. Each fit runs its chains through the same future-based
#' machinery as a direct call of [fit_ammi()], so a [future::plan()] set by the
#' user applies to every fit.
#'
#' **Recommended choice.** Differences in expected log predictive density
#' (`elpd_diff`) smaller than their standard error (`se_diff`) are not
#' distinguishable from noise, and differences below 4 are small whatever their
#' standard error says, which is itself unreliable for such small differences
#' (Sivula, Magnusson and Vehtari 2020). The recommendation is therefore the
#' *simplest* model (fewest terms) whose `elpd_diff` from the best model is
#' within `max(se_diff, 4)`: extra terms are kept only when they improve
#' prediction clearly.
#'
#' @param data A long data frame, as for [fit_ammi()].
#' @param ... Passed unchanged to [fit_ammi()] (column names, `model`,
#'   `variance`, `chains`, `iter`, `seed`, ...). Do not pass `n_terms` or
#'   `pointwise` here.
#' @param n_terms Numbers of terms to compare (whole numbers, at least two
#'   distinct values).
#' @param keep_fits Keep the fits in the result (element `fits`), so that the
#'   chosen one can be used without fitting again.
#'
#' @return An object of class `korvane_term_comparison`: a list with `table`
#'   (one row per number of terms, best first: `n_terms`, `elpd_diff`,
#'   `se_diff`, `elpd_waic`, `se_elpd_waic`, `p_waic`, `waic`, `near_best`),
#'   `chosen` (the recommended number of terms), `comparison` (the
#'   [loo::loo_compare()] matrix), `waic` (the list of WAIC objects) and
#'   optionally `fits`, named by the number of terms.
#' @references Sivula, T., Magnusson, M. and Vehtari, A. (2020). Uncertainty in
#'   Bayesian leave-one-out cross-validation based model comparison.
#'   arXiv:2008.10296.
#'
#'   Watanabe, S. (2010). Asymptotic equivalence of Bayes cross
#'   validation and widely applicable information criterion in singular learning
#'   theory. *Journal of Machine Learning Research* 11, 3571-3594.
#' @examples
#' trial <- simulate_trial(6, 8, n_terms = 1, n_replicates = 2, seed = 4)
#' cmp <- compare_terms(trial, response = "yield", genotype = "genotype",
#'                      environment = "environment", n_terms = 0:2, chains = 2,
#'                      iter = 300, warmup = 150, seed = 1, progress = FALSE)
#' cmp
#' cmp$chosen
#' @importFrom loo waic
#' @export
compare_terms <- function(data, ..., n_terms = 0:3, keep_fits = TRUE) {
  check_dots_free(list(...), c("n_terms", "pointwise"),
                  hint = "Give the numbers of terms to compare as {.arg n_terms}; WAIC needs \\
                          the pointwise statistics, which are always on.")
  n_terms <- check_counts(n_terms, "n_terms", hint = "For example {.code n_terms = 0:3}.")
  check_flag(keep_fits, "keep_fits")
  labels <- paste0("Q", n_terms)
  fits <- stats::setNames(vector("list", length(n_terms)), labels)
  waics <- fits
  progress <- list(...)$progress %||% interactive()
  for (m in seq_along(n_terms)) {
    if (isTRUE(progress)) cli::cli_inform("Fitting {n_terms[m]} multiplicative term{?s}.")
    fits[[m]] <- fit_ammi(data, ..., n_terms = n_terms[m], pointwise = TRUE)
    waics[[m]] <- waic(fits[[m]])
  }
  comparison <- loo::loo_compare(waics)
  out <- new_term_comparison(comparison, waics, n_terms, labels)
  if (keep_fits) out$fits <- fits
  out
}

# Differences below this many units of elpd count as negligible.
negligible_elpd <- 4

# The one-standard-error rule, with a floor for small differences, on the comparison
# table (best model first).
choose_terms <- function(table) {
  ok <- table$near_best
  min(table$n_terms[ok])
}

term_table <- function(comparison, n_terms, labels) {
  rows <- rownames(comparison)
  col <- function(nm) if (nm %in% colnames(comparison)) unname(comparison[, nm]) else NA_real_
  table <- data.frame(
    n_terms = n_terms[match(rows, labels)],
    elpd_diff = col("elpd_diff"), se_diff = col("se_diff"),
    elpd_waic = col("elpd_waic"), se_elpd_waic = col("se_elpd_waic"),
    p_waic = col("p_waic"), waic = col("waic"),
    row.names = NULL
  )
  table$near_best <- table$elpd_diff >= -pmax(table$se_diff, negligible_elpd)
  table
}

new_term_comparison <- function(comparison, waics, n_terms, labels) {
  table <- term_table(comparison, n_terms, labels)
  validate_term_comparison(structure(
    list(table = table, chosen = choose_terms(table), comparison = comparison, waic = waics),
    class = "korvane_term_comparison"
  ))
}

validate_term_comparison <- function(x) {
  t <- x$table
  if (!is.data.frame(t) || anyNA(t$n_terms) || anyDuplicated(t$n_terms) ||
      !isTRUE(x$chosen %in% t$n_terms) || !isTRUE(t$elpd_diff[1] == 0)) {
    cli::cli_abort("Invalid {.cls korvane_term_comparison} object.")
  }
  x
}

#' @export
print.korvane_term_comparison <- function(x, digits = 1, ...) {
  cli::cat_line("Number of multiplicative terms compared by WAIC (best first):")
  t <- x$table
  shown <- data.frame(n_terms = t$n_terms, elpd_diff = round(t$elpd_diff, digits),
                      se_diff = round(t$se_diff, digits), elpd_waic = round(t$elpd_waic, digits),
                      p_waic = round(t$p_waic, digits), waic = round(t$waic, digits),
                      near_best = ifelse(t$near_best, "yes", "no"))
  print(shown, row.names = FALSE)
  cli::cat_line(sprintf("Recommended: %d term%s (the fewest within max(1 SE, 4) of the best).",
                        x$chosen, if (x$chosen == 1) "" else "s"))
  if (t$n_terms[1] == max(t$n_terms)) {
    cli::cat_line("The best fit has the most terms compared: compare more terms to be sure.")
  }
  invisible(x)
}
