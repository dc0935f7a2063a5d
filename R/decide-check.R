#' Check a fit's predictions on held-out cells
#'
#' Refits the model of `fit` `folds` times, each time without one fold of the trial's
#' observed cells (drawn as described in [compare_terms()]), and predicts the held-out
#' cells from the fit to the others. Reports how far the predictions are from what was
#' observed (root mean square error of the cell means), their log predictive density
#' (elpd, jointly over each cell's plots), and how often the central prediction intervals
#' of [predict.korvane_fit()] (`interval = "prediction"`) held the held-out value: for the
#' mean of each cell's plots (`n_plots` = its number of plots) and, where cells have
#' several plots, for every single plot. A well-calibrated fit covers close to the
#' nominal fraction; the binomial standard error of a coverage is shown with it.
#'
#' The fold fits use the settings, priors and run length of `fit`; they run through
#' [future.apply::future_lapply()] (set a [future::plan()] to run folds in parallel), and
#' the folds and their seeds come from `seed`, so the result is the same under any plan.
#'
#' @param fit A fit from [fit_ammi()] or [fit_stability()].
#' @param folds Number of folds (default 10).
#' @param probs Levels of the central prediction intervals whose coverage is reported
#'   (default 50, 90 and 95%).
#' @param seed Seed of the folds and of the fold fits (default: the fit's own seed).
#' @return An object of class `korvane_cv_check`: a list with `summary` (a data frame:
#'   `n_cells`, `rmse`, `elpd`, `se_elpd`), `coverage` (one row per unit and level:
#'   `unit` ("cells" or "plots"), `level`, `n`, `coverage`, `se`, the binomial standard
#'   error of a coverage at the nominal level), `cells` and `plots` (the scores of every
#'   held-out cell and plot, with its `fold`, and `pit`, the predictive distribution
#'   function at the observed value), `folds` (the fold of every cell, 0 for cells never
#'   held out) and `seed`. It has [print()], [plot()] and [as.data.frame()] methods.
#' @seealso [compare_terms()], [predict.korvane_fit()], [loo.korvane_fit()],
#'   [plot.korvane_cv_check()]
#' @examples
#' trial <- simulate_trial(6, 6, n_terms = 1, n_replicates = 1, seed = 3)
#' fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 1, chains = 2,
#'                 iter = 200, warmup = 100, seed = 1)
#' check <- cv_check(fit, folds = 4)
#' check
#' plot(check)
#' @export
cv_check <- function(fit, folds = 10, probs = c(0.5, 0.9, 0.95), seed = fit$seed) {
  check_fit(fit)
  folds <- check_folds(folds, fit$data$cell_n)
  check_levels(probs)
  if (!is_whole(seed)) cli::cli_abort("{.arg seed} must be one whole number.")
  plan <- cv_plan(fit$data$cell_n, folds, seed,
                  cv_run(fit$chains, fit$iter, fit$warmup, fit$thin))
  run <- run_folds(list(fit), plan)
  stop_if_no_fold(run$failed, plan$folds)
  warn_failed_folds(run$failed, plan$folds)
  scores <- run$scores[[1L]]
  cells <- scores$cells[order(scores$cells$cell), , drop = FALSE]
  rownames(cells) <- NULL
  new_cv_check(cells, scores$plots, probs, scored_folds(plan$fold_of, run$failed$fold), seed)
}

# The summaries of the held-out scores: the error and elpd of the cell means, and the
# coverage of central intervals of every level, judged by the predictive distribution
# function at the held-out value (inside the interval of level p when |pit - 1/2| <= p/2).
new_cv_check <- function(cells, plots, probs, folds, seed) {
  n_c <- nrow(cells)
  summary <- data.frame(n_cells = n_c, rmse = sqrt(mean((cells$observed - cells$predicted)^2)),
                        elpd = sum(cells$lpd), se_elpd = sqrt(n_c * stats::var(cells$lpd)))
  units <- list(cells = cells$pit)
  if (nrow(plots) > n_c) units$plots <- plots$pit
  coverage <- do.call(rbind, lapply(names(units), function(u) {
    pit <- units[[u]]
    inside <- vapply(probs, function(l) mean(abs(pit - 0.5) <= l / 2), numeric(1))
    data.frame(unit = u, level = probs, n = length(pit), coverage = inside,
               se = sqrt(probs * (1 - probs) / length(pit)))
  }))
  validate_cv_check(structure(
    list(summary = summary, coverage = coverage, cells = cells, plots = plots,
         folds = folds, seed = seed),
    class = "korvane_cv_check"))
}

validate_cv_check <- function(x) {
  cov <- x$coverage
  in_unit <- function(p) is.numeric(p) && !anyNA(p) && all(p >= 0 & p <= 1)
  problems <- c(
    if (!is.data.frame(x$summary) ||
        !all(c("n_cells", "rmse", "elpd", "se_elpd") %in% names(x$summary)))
      "`summary` needs columns n_cells, rmse, elpd and se_elpd",
    if (!is.data.frame(cov) || !all(c("unit", "level", "n", "coverage", "se") %in% names(cov)) ||
        !all(cov$unit %in% c("cells", "plots")) || !in_unit(cov$coverage) ||
        any(cov$level <= 0 | cov$level >= 1))
      "`coverage` needs units, levels in (0, 1) and coverages in [0, 1]",
    if (!is.data.frame(x$cells) || !in_unit(x$cells$pit) ||
        !all(c("cell", "fold", "observed", "predicted", "lpd") %in% names(x$cells)) ||
        nrow(x$cells) != x$summary$n_cells)
      "`cells` needs one row of scores per held-out cell",
    if (!is.numeric(x$folds) || sum(x$folds > 0) != nrow(x$cells))
      "`folds` must give the fold of every cell, 0 for the cells not held out"
  )
  if (length(problems)) {
    cli::cli_abort(c("Invalid {.cls korvane_cv_check} object.",
                     stats::setNames(problems, rep("x", length(problems)))))
  }
  x
}

#' @export
print.korvane_cv_check <- function(x, ...) {
  s <- x$summary
  cli::cat_line(sprintf("Held-out check over %d folds: %d cells held out once each.",
                        max(x$folds), s$n_cells))
  cli::cat_line(sprintf("RMSE of the cell means %s; elpd %s (SE %s).", signif(s$rmse, 4),
                        round(s$elpd, 1), round(s$se_elpd, 1)))
  cli::cat_line("Coverage of central prediction intervals (nominal level; binomial SE):")
  cov <- x$coverage
  print(data.frame(unit = cov$unit, level = paste0(100 * cov$level, "%"), n = cov$n,
                   coverage = sprintf("%.1f%%", 100 * cov$coverage),
                   se = sprintf("%.1f%%", 100 * cov$se)), row.names = FALSE)
  invisible(x)
}
