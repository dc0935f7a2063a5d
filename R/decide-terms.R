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
#' down and it keeps recommending more terms. A held-out cell can only be predicted from
#' the pattern of the others, which is what the terms are meant to capture.
#'
#' *Folds.* The observed cells are visited in random order and each goes to the smallest
#' fold that can take it without leaving its genotype or its environment with no training
#' cell; the only cell of a genotype or of an environment is never held out. Folds and the
#' seeds of all fold fits come from the seed of the fits (`seed`, or the fit's own, or one
#' drawn once and reported as `seed` in the result), so the result does not depend on the
#' [future::plan()]. All fold x term-count fits run through
#' [future.apply::future_lapply()]. The fits of one fold share their seed, so their
#' differences are paired. Fold fits use the priors resolved on the whole trial.
#'
#' *Run length.* Each fold fit runs one chain of `cv_iter` iterations, the first quarter
#' of them warm-up, whatever the run settings of the full fits. Short runs add Monte Carlo
#' noise to each held-out log density and bias the log-mean-exp downwards, more for richer
#' models: what matters is a long enough run after the start and enough kept draws, not
#' the number of chains. The evidence is in the article "Choosing the number of terms".
#' The fits to the whole trial serve the cross-validation as templates (their settings,
#' priors and sampler) and as a first look at each number of terms: given a data frame
#' and no run settings they run 2 chains of 1000 iterations, shorter than [fit_ammi()]'s
#' default; run the chosen number at full length for the analysis with
#' [update()][update.korvane_fit()] (for example `update(cmp$fits$Q2, chains = 4, iter =
#' 2000)`). A fit given as `x` brings its own run settings. The fits to the whole trial
#' raise no warning of their own when they miss the convergence targets: each records it,
#' and a decision made from one says so.
#'
#' *Time.* The work is the fits to the whole trial and `folds` fold fits per number of
#' terms, each with its own classical start; all of them run side by side under a
#' parallel plan. On trials of a breeding programme, run
#' `future::plan(future::multisession, workers = 2)` (or more workers) first. With the
#' defaults, on two public trials of 211 x 103 and 235 x 164 genotypes x environments
#' (16 % and 5 % of the cells observed, extended to 8 and 6 numbers of terms), the
#' comparison took about 575 and 590 CPU seconds, about 5 minutes on two cores (details
#' in the package's `bench/RESULTS.md`, script `bench/compare_terms_scale.R`).
#'
#' *Failures.* A fold fit that fails (its chain stops with an error) is run again from a
#' second seed of its fold; when that fails too, the fold is left out for every number of
#' terms, the comparison scores the cells of the other folds and warns, and the result
#' lists the failures in `failed`. Only when every fold fails does the comparison stop.
#' The classical starts survive the ill-conditioned tables the imputation of a very sparse
#' trial can produce (their SVD falls back from LAPACK's divide-and-conquer routine to
#' other ways).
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
#' @param x A long data frame, as for [fit_ammi()], or a fit from [fit_ammi()]. A fit
#'   brings its data (the plots it holds), columns, model, variance, priors, planned
#'   plots per cell, sampler, run settings and seed, as [update()][update.korvane_fit()]
#'   does, so that `compare_terms(fit)` gives what `compare_terms(data, <the fit's
#'   arguments>)` gives.
#' @param ... Arguments of [fit_ammi()]: with a data frame its column names, `model`,
#'   `variance`, `chains`, `iter`, `seed`, ... (`chains` and `iter` default to 2 and
#'   1000 here); with a fit those to change. Not `n_terms` or `pointwise`.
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
#' @return An object of class `korvane_term_comparison`, with [print()], [plot()] and
#'   [as.data.frame()] methods: a list with `criterion`, `table` (one row per number of
#'   terms, best first: `n_terms`, `elpd_diff`, `se_diff`, then `elpd_cv`, `se_elpd_cv`
#'   and `rmse` (held-out root mean square error of the cell means) for
#'   cross-validation, or `elpd_waic`, `se_elpd_waic`, `p_waic`, `waic` for WAIC, and
#'   `near_best`), `chosen` (the recommended number of terms), `extended` (numbers of
#'   terms added automatically), `largest` (the most terms the trial allows) and `seed`;
#'   for cross-validation `folds` (the fold of every cell scored, 0 for cells never held
#'   out or in a fold left out), `heldout` (per number of terms, the scores of every
#'   held-out cell) and `failed` (the fold fits that failed twice: `fold`, `n_terms`,
#'   `message`; no rows when none did); for WAIC
#'   `comparison` (the [loo::loo_compare()] matrix) and `waic`; and optionally `fits`,
#'   named like `Q2`.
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
#' fit <- cmp$fits$Q1
#' compare_terms(fit, n_terms = 0:2, folds = 5, cv_iter = 200)$chosen
#' @importFrom loo waic
#' @export
compare_terms <- function(x, ..., n_terms = 0:3, criterion = c("cv", "waic"), folds = 10,
                          cv_iter = 2000, extend = TRUE, keep_fits = TRUE) {
  n_terms <- check_counts(n_terms, "n_terms", hint = "For example {.code n_terms = 0:3}.")
  criterion <- check_choice(criterion, c("cv", "waic"), "criterion")
  cv_iter <- check_count(cv_iter, "cv_iter", min = 20L)
  check_count(folds, "folds", min = 2L)
  check_flag(extend, "extend")
  check_flag(keep_fits, "keep_fits")
  recipe <- term_fits_recipe(x, list(...))
  # WAIC's per-plot summaries come from the fits' kept draws, or from their samplers when
  # the fits do not keep what the cell means need
  lean <- structure(list(keep = recipe$args$keep), class = c("korvane_ammi", "korvane_fit"))
  recipe$pointwise <- criterion == "waic" && !keeps_cell_means(lean)
  state <- list(recipe = recipe, criterion = criterion, folds = folds,
                cv_iter = cv_iter, fits = list(), scores = list(), plan = NULL,
                failed = data.frame(fold = integer(0), n_terms = integer(0),
                                    message = character(0)))
  state <- add_terms(state, n_terms)
  largest <- largest_n_terms(state$fits[[1L]])
  extended <- integer(0)
  repeat {
    out <- assess_terms(state)
    more <- next_term_count(out$table, extend, largest)
    if (is.null(more)) break
    say(state$recipe, "The best number of terms is the largest compared ({more - 1L}); \\
                     comparing {more} as well.")
    extended <- c(extended, more)
    state <- add_terms(state, more)
  }
  if (criterion == "cv") {
    warn_failed_folds(state$failed, state$folds)
    out$failed <- state$failed
  }
  out[c("extended", "largest", "seed")] <- list(extended, largest, state$recipe$args$seed)
  if (keep_fits) out$fits <- state$fits[order(as.integer(sub("Q", "", names(state$fits))))]
  validate_term_comparison(out)
}

# What every fit of a comparison is made from: the data, the arguments of fit_ammi() but
# the number of terms (with the seed settled, so that every fit and the folds share it)
# and whether to report progress.
term_fits_recipe <- function(x, dots, call = parent.frame()) {
  if (!is.data.frame(x) && !inherits(x, "korvane_fit")) {
    cli::cli_abort(c("{.arg x} must be a data frame with one row per plot or a fit from \\
                      {.fn fit_ammi}.",
                     "x" = "You supplied {.obj_type_friendly {x}}."), call = call)
  }
  changes <- fitter_args("fit_ammi", dots, call)
  check_dots_free(changes, c("n_terms", "pointwise"),
                  hint = "Give the numbers of terms to compare as {.arg n_terms}; the \\
                          comparison sets {.arg pointwise} itself.", call = call)
  unset <- setdiff(names(comparison_run), names(changes))
  inputs <- if (is.data.frame(x)) list(data = x, args = c(changes, comparison_run[unset])) else {
    check_fit(x, "ammi", "x", call = call)
    refit_inputs(x, NULL, changes, call)
  }
  inputs$args$seed <- inputs$args$seed %||% sample.int(.Machine$integer.max, 1L)
  inputs$args[c("n_terms", "pointwise")] <- NULL
  inputs$progress <- isTRUE(inputs$args$progress %||% interactive())
  inputs
}

# The run of the fits to the whole trial when a comparison of a data frame names none:
# shorter than fit_ammi()'s own. With cross-validation they serve as templates (settings,
# priors, sampler) and as a first look at each number of terms; the fit of the chosen
# number meant for the analysis is run at full length with update().
comparison_run <- list(chains = 2L, iter = 1000L)

# A message of the comparison, when it shows its progress.
say <- function(recipe, message, envir = parent.frame()) {
  if (recipe$progress) cli::cli_inform(message, .envir = envir)
}

# The fits to the whole trial with each number of terms in `qs`. Several fits without
# progress to show run side by side, one future each, the largest first (they take
# longest); their chains then run one after another within it. One fit alone runs its
# chains in parallel. No future seed: every fit draws from the streams of its own seed,
# so the draws do not depend on where a fit runs.
fit_term_counts <- function(recipe, qs) {
  if (recipe$progress || length(qs) < 2L) {
    return(lapply(qs, function(q) {
      say(recipe, "Fitting {q} multiplicative term{?s}.")
      fit_term_count(q, recipe)
    }))
  }
  first <- order(-qs)
  fits <- future.apply::future_lapply(qs[first], fit_term_count, recipe = recipe,
                                      future.seed = NULL, future.chunk.size = 1L,
                                      future.packages = "korvane")
  fits[order(first)]
}

# Their short runs rarely meet the convergence targets: each fit records its judgement (and
# a decision made from it says so), without a warning per template.
fit_term_count <- function(q, recipe) {
  withCallingHandlers(
    call_fitter("fit_ammi", recipe$data,
                c(recipe$args, list(n_terms = q, pointwise = recipe$pointwise))),
    korvane_warning_unconverged = function(w) invokeRestart("muffleWarning"))
}

# Fit the numbers of terms `qs` and, for cross-validation, score them on the folds (drawn
# with the first fits, from the comparison's seed).
add_terms <- function(state, qs) {
  state$fits[paste0("Q", qs)] <- fit_term_counts(state$recipe, qs)
  if (state$criterion == "cv") state <- cross_validate(state, qs)
  state
}

cross_validate <- function(state, qs) {
  if (is.null(state$plan)) {
    cell_n <- state$fits[[1L]]$data$cell_n
    state$plan <- cv_plan(cell_n, check_folds(state$folds, cell_n, call = korvane_frame()),
                          state$recipe$args$seed, fold_run(state$cv_iter))
  }
  say(state$recipe, "Cross-validating {length(qs)} number{?s} of terms over \\
                   {state$plan$folds} folds.")
  added <- state$fits[paste0("Q", qs)]
  run <- run_folds(added, state$plan)
  state$scores[names(added)] <- run$scores
  failed <- run$failed
  state$failed <- rbind(state$failed, data.frame(
    fold = failed$fold, n_terms = qs[failed$template], message = failed$message))
  stop_if_no_fold(state$failed, state$plan$folds)
  state
}

# One term more when the best is the largest number compared and the trial allows more;
# NULL when the comparison is complete.
next_term_count <- function(table, extend, largest) {
  top <- max(table$n_terms)
  if (!extend || table$n_terms[1L] < top || top >= largest) return(NULL)
  top + 1L
}

assess_terms <- function(state) {
  labels <- names(state$fits)
  n_terms <- vapply(state$fits, function(f) f$n_terms, integer(1))
  if (state$criterion == "waic") {
    waics <- lapply(state$fits, waic)
    return(new_term_comparison(loo::loo_compare(waics), waics, n_terms, labels))
  }
  new_cv_comparison(state$scores[labels], n_terms, state$plan, state$failed$fold)
}
