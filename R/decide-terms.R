#' Choose the number of multiplicative terms
#'
#' Fits [fit_ammi()] once for each number of terms and compares how well the fits predict
#' genotype-environment cells they have not seen.
#'
#' **Cross-validation over cells** (`criterion = "cv"`, the default). The trial's observed
#' cells are split into `folds` folds; each fold is held out in turn (its cells become
#' empty cells of the training trial), the model is refitted to the remaining cells, and
#' the held-out cells are scored by the log predictive density of their plots, jointly per
#' cell (with one plot per cell, of that observation), estimated from the draws by a
#' log-mean-exp, and by the root mean square error of the predicted cell means. The cell
#' is the unit because a breeder predicts a genotype in an environment, and because its
#' plots share the cell's mean.
#'
#' *Why not WAIC.* WAIC (and PSIS-LOO over plots) estimates the prediction of a new *plot*
#' of a cell the fit has seen. With one plot per cell, plot noise and interaction cannot be
#' told apart: every added term can absorb part of the noise of each cell, each
#' observation then carries its own effective parameter, WAIC's per-point penalty breaks
#' down (its p_waic values exceed 0.4) and it keeps recommending more terms. A held-out
#' cell can only be predicted from the pattern of the others, which is what the terms are
#' meant to capture.
#'
#' *Folds.* The observed cells are visited in random order and each goes to the smallest
#' fold that can take it without leaving its genotype or its environment with no training
#' cell; the only cell of a genotype or of an environment is never held out. Folds and the
#' seeds of all fold fits come from `seed` (passed in `...`, or drawn once and reported as
#' `seed` in the result), so the result does not depend on the [future::plan()]. All
#' fold x term-count fits run through [future.apply::future_lapply()]. The fits of one fold
#' share their seed, so their differences are paired. Fold fits use the priors resolved on
#' the whole trial.
#'
#' *Run length.* Each fold fit runs one chain of `cv_iter` iterations, the first quarter
#' of them warm-up, whatever the run settings of the full fits. Short runs add Monte Carlo
#' noise to each held-out log density and bias the log-mean-exp downwards, more for richer
#' models; what matters is a long enough run after the start and enough kept draws, not
#' the number of chains. On `agridat::huehn.wheat` (200 cells), refitting the same folds
#' with four other sets of fold seeds, one chain of 2000 gave the elpd differences of two
#' chains of 2000 (half warm-up) within their spread (0.4 to 1.3 units against standard
#' errors of 1.4 to 5.5) and the same recommendations, 2, 2, 2, 2, at about two thirds of
#' the CPU time (`validation/heldout_noise.R`); two chains of 1000 had left the choice on
#' the one-standard-error boundary in an earlier version of the samplers. On the soybean
#' trial of the main analysis the fold fits are half as costly as with two chains.
#'
#' **Recommended choice.** `elpd_diff` is each number's elpd minus the best one's, and
#' `se_diff` the standard error of that difference from the per-cell paired differences.
#' The recommendation is the *fewest* terms whose `elpd_diff` is within one standard error
#' of the best (the one-standard-error rule, toward the simpler model). With
#' `criterion = "waic"` the fits are compared by [waic()] through [loo::loo_compare()] and
#' the recommendation is the fewest terms within `max(se_diff, 4)` of the best (Sivula,
#' Magnusson and Vehtari 2020).
#'
#' When the best number is the largest compared, and `extend` is `TRUE`, one more term is
#' compared at a time, up to the largest the trial allows, until the best is no longer the
#' largest compared; the result says so.
#'
#' @param data A long data frame, as for [fit_ammi()].
#' @param ... Passed unchanged to [fit_ammi()] (column names, `model`, `variance`,
#'   `chains`, `iter`, `seed`, ...). Do not pass `n_terms` or `pointwise` here.
#' @param n_terms Numbers of terms to compare (whole numbers, at least two distinct
#'   values).
#' @param criterion `"cv"` (the default) for cross-validation over cells, or `"waic"`.
#' @param folds Number of folds of the cross-validation (default 10).
#' @param cv_iter Iterations of the one chain of a fold fit, the first quarter of them
#'   warm-up (default 2000).
#' @param extend Compare more terms automatically when the best is the largest compared
#'   (default `TRUE`).
#' @param keep_fits Keep the fits to the whole trial in the result (element `fits`), so
#'   that the chosen one can be used without fitting again.
#'
#' @return An object of class `korvane_term_comparison`, with [print()] and [plot()]
#'   methods: a list with `criterion`, `table` (one row per number of terms, best first:
#'   `n_terms`, `elpd_diff`, `se_diff`, then `elpd_cv`, `se_elpd_cv` and `rmse` (held-out
#'   root mean square error of the cell means) for cross-validation, or `elpd_waic`,
#'   `se_elpd_waic`, `p_waic`, `waic` for WAIC, and `near_best`), `chosen` (the recommended
#'   number of terms), `extended` (numbers of terms added automatically), `largest` (the
#'   most terms the trial allows) and `seed`; for cross-validation `folds` (the fold of
#'   every cell, 0 for cells never held out) and `heldout` (per number of terms, the
#'   scores of every held-out cell); for WAIC `comparison` (the [loo::loo_compare()]
#'   matrix) and `waic`; and optionally `fits`, named like `Q2`.
#' @references Sivula, T., Magnusson, M. and Vehtari, A. (2020). Uncertainty in
#'   Bayesian leave-one-out cross-validation based model comparison.
#'   arXiv:2008.10296.
#'
#'   Hastie, T., Tibshirani, R. and Friedman, J. (2009). *The Elements of Statistical
#'   Learning*, 2nd edition, section 7.10 (the one-standard-error rule). Springer.
#'
#'   Watanabe, S. (2010). Asymptotic equivalence of Bayes cross
#'   validation and widely applicable information criterion in singular learning
#'   theory. *Journal of Machine Learning Research* 11, 3571-3594.
#' @seealso [cv_check()] for the held-out accuracy of one fit.
#' @examples
#' trial <- simulate_trial(6, 8, n_terms = 1, n_replicates = 1, seed = 4)
#' cmp <- compare_terms(trial, response = "yield", genotype = "genotype",
#'                      environment = "environment", n_terms = 0:2, folds = 5,
#'                      cv_iter = 200, chains = 2, iter = 300, warmup = 150, seed = 1,
#'                      progress = FALSE)
#' cmp
#' cmp$chosen
#' plot(cmp)
#' @importFrom loo waic
#' @export
compare_terms <- function(data, ..., n_terms = 0:3, criterion = c("cv", "waic"), folds = 10,
                          cv_iter = 2000, extend = TRUE, keep_fits = TRUE) {
  check_dots_free(list(...), c("n_terms", "pointwise"),
                  hint = "Give the numbers of terms to compare as {.arg n_terms}; the \\
                          comparison sets {.arg pointwise} itself.")
  n_terms <- check_counts(n_terms, "n_terms", hint = "For example {.code n_terms = 0:3}.")
  criterion <- check_choice(criterion, c("cv", "waic"), "criterion")
  cv_iter <- check_count(cv_iter, "cv_iter", min = 20L)
  check_count(folds, "folds", min = 2L)
  check_flag(extend, "extend")
  check_flag(keep_fits, "keep_fits")
  seed <- list(...)$seed
  # WAIC's per-plot summaries come from the fits' kept draws, or from their samplers when
  # the fits do not keep what the cell means need
  lean <- structure(list(keep = list(...)$keep), class = c("korvane_ammi", "korvane_fit"))
  pointwise <- criterion == "waic" && !keeps_cell_means(lean)
  fit_terms <- if (is.null(seed)) {
    seed <- sample.int(.Machine$integer.max, 1L)
    function(q) fit_ammi(data, ..., seed = seed, n_terms = q, pointwise = pointwise)
  } else {
    function(q) fit_ammi(data, ..., n_terms = q, pointwise = pointwise)
  }
  progress <- isTRUE(list(...)$progress %||% interactive())
  inform <- function(...) if (progress) cli::cli_inform(..., .envir = parent.frame())
  state <- list(fits = list(), scores = list(), plan = NULL)
  # Several fits without progress to show run side by side, one future each, the largest
  # first (they take longest); their chains then run one after another within it. One fit
  # alone runs its chains in parallel. Draws do not depend on where a fit runs.
  fit_each <- function(qs) {
    if (progress || length(qs) < 2L) {
      return(lapply(qs, function(q) {
        inform("Fitting {q} multiplicative term{?s}.")
        fit_terms(q)
      }))
    }
    first <- order(-qs)
    # (evaluated away from this frame, whose `...` would be passed on to fit_terms(); no
    # future seed: every fit draws from the streams of its own seed)
    fits <- future.apply::future_lapply(qs[first], fit_terms, future.envir = topenv(),
                                        future.seed = NULL, future.chunk.size = 1L,
                                        future.packages = "korvane")
    fits[order(first)]
  }
  add_terms <- function(state, qs) {
    state$fits[paste0("Q", qs)] <- fit_each(qs)
    if (criterion == "cv") {
      if (is.null(state$plan)) {
        state$plan <- cv_plan(state$fits[[1L]]$data$cell_n,
                              check_folds(folds, state$fits[[1L]]$data$cell_n), seed,
                              fold_run(cv_iter))
      }
      inform("Cross-validating {length(qs)} number{?s} of terms over \\
              {state$plan$folds} folds.")
      new <- state$fits[paste0("Q", qs)]
      state$scores[names(new)] <- run_folds(new, state$plan)
    }
    state
  }
  state <- add_terms(state, n_terms)
  largest <- largest_n_terms(state$fits[[1L]])
  extended <- integer(0)
  repeat {
    out <- assess_terms(state, criterion)
    top <- max(out$table$n_terms)
    if (!extend || out$table$n_terms[1L] < top || top >= largest) break
    inform("The best number of terms is the largest compared ({top}); \\
            comparing {top + 1L} as well.")
    extended <- c(extended, top + 1L)
    state <- add_terms(state, top + 1L)
  }
  out[c("extended", "largest", "seed")] <- list(extended, largest, seed)
  if (keep_fits) out$fits <- state$fits[order(as.integer(sub("Q", "", names(state$fits))))]
  validate_term_comparison(out)
}

assess_terms <- function(state, criterion) {
  labels <- names(state$fits)
  n_terms <- vapply(state$fits, function(f) f$n_terms, integer(1))
  if (criterion == "waic") {
    waics <- lapply(state$fits, waic)
    return(new_term_comparison(loo::loo_compare(waics), waics, n_terms, labels))
  }
  new_cv_comparison(state$scores[labels], n_terms, state$plan)
}

# Differences below this many units of elpd count as negligible for WAIC.
negligible_elpd <- 4

# The fewest terms among those near the best.
choose_terms <- function(table) {
  min(table$n_terms[table$near_best])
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
    list(criterion = "waic", table = table, chosen = choose_terms(table),
         comparison = comparison, waic = waics),
    class = "korvane_term_comparison"
  ))
}

#' The comparison table of cross-validated numbers of terms
#'
#' @param scores Per number of terms, the held-out scores from run_folds(), every one over
#'   the same cells.
#' @noRd
new_cv_comparison <- function(scores, n_terms, plan) {
  cells <- lapply(scores, function(s) s$cells[order(s$cells$cell), , drop = FALSE])
  lpd <- vapply(cells, `[[`, numeric(nrow(cells[[1L]])), "lpd")
  lpd <- matrix(lpd, ncol = length(cells))
  n_c <- nrow(lpd)
  best <- which.max(colSums(lpd))
  diff <- lpd - lpd[, best]
  table <- data.frame(
    n_terms = unname(n_terms),
    elpd_diff = colSums(diff), se_diff = sqrt(n_c * apply(diff, 2L, stats::var)),
    elpd_cv = colSums(lpd), se_elpd_cv = sqrt(n_c * apply(lpd, 2L, stats::var)),
    rmse = vapply(cells, function(x) sqrt(mean((x$observed - x$predicted)^2)), numeric(1)),
    row.names = NULL
  )
  table$near_best <- table$elpd_diff >= -table$se_diff
  table <- table[order(-table$elpd_cv, table$n_terms), , drop = FALSE]
  rownames(table) <- NULL
  table$elpd_diff[1L] <- 0
  structure(list(criterion = "cv", table = table, chosen = choose_terms(table),
                 folds = plan$fold_of, n_folds = plan$folds,
                 heldout = stats::setNames(cells, paste0("Q", n_terms))),
            class = "korvane_term_comparison")
}

validate_term_comparison <- function(x) {
  t <- x$table
  if (!is.data.frame(t) || anyNA(t$n_terms) || anyDuplicated(t$n_terms) ||
      !isTRUE(x$chosen %in% t$n_terms) || !isTRUE(t$elpd_diff[1] == 0) ||
      !isTRUE(x$criterion %in% c("cv", "waic"))) {
    cli::cli_abort("Invalid {.cls korvane_term_comparison} object.")
  }
  x
}

#' @export
print.korvane_term_comparison <- function(x, digits = 1, ...) {
  t <- x$table
  cv <- identical(x$criterion, "cv")
  cli::cat_line(if (cv) {
    sprintf("Number of multiplicative terms compared by %d-fold cross-validation over %d held-out cells (best first):",
            x$n_folds, sum(x$folds > 0))
  } else "Number of multiplicative terms compared by WAIC (best first):")
  shown <- data.frame(n_terms = t$n_terms, elpd_diff = round(t$elpd_diff, digits),
                      se_diff = round(t$se_diff, digits))
  if (cv) {
    shown <- cbind(shown, elpd_cv = round(t$elpd_cv, digits),
                   se_elpd_cv = round(t$se_elpd_cv, digits), rmse = signif(t$rmse, 4))
  } else {
    shown <- cbind(shown, elpd_waic = round(t$elpd_waic, digits),
                   p_waic = round(t$p_waic, digits), waic = round(t$waic, digits))
  }
  shown$near_best <- ifelse(t$near_best, "yes", "no")
  print(shown, row.names = FALSE)
  rule <- if (cv) "the fewest within one standard error of the best" else
    "the fewest within max(1 SE, 4) of the best"
  cli::cat_line(sprintf("Recommended: %d term%s (%s).", x$chosen,
                        if (x$chosen == 1) "" else "s", rule))
  if (length(x$extended)) {
    cli::cat_line(sprintf("The best of the numbers first compared was the largest; %s added.",
                          paste(x$extended, "terms", collapse = ", ")))
  }
  top <- max(t$n_terms)
  if (t$n_terms[1] == top) {
    cli::cat_line(if (isTRUE(top >= x$largest)) {
      sprintf("The best fit has the most terms the trial allows (%d).", top)
    } else "The best fit has the most terms compared: compare more terms to be sure.")
  }
  invisible(x)
}
