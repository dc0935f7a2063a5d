# Printing and summarising fits: the model, the trial's size and balance, the run, and the
# posterior summary of the main parameters with the posterior package's convergence
# diagnostics.

model_title <- function(fit) UseMethod("model_title")

#' @exportS3Method
model_title.korvane_ammi <- function(fit) {
  terms <- sprintf("%d multiplicative term%s", fit$n_terms, if (fit$n_terms == 1L) "" else "s")
  var <- if (fit$variance == "common") "common error variance" else
    "one error variance per environment"
  sprintf("Bayesian %s model, %s, %s", model_info(fit$model)$label, terms, var)
}

#' @exportS3Method
model_title.korvane_stability <- function(fit) {
  info <- model_info(fit$model)
  sprintf("Bayesian %s stability model (%s)", info$label, info$detail)
}

# posterior::summarise_draws() without the posterior package's note that it capped an ESS:
# it caps the ESS of antithetic draws (negatively autocorrelated, as joint Gibbs blocks
# give) at N log10(N), far above the level the fit's own notes ask for, and it says so once
# per computation, so print() and summary() would differ only by how often they compute.
summarise_quietly <- function(...) {
  withCallingHandlers(posterior::summarise_draws(...), warning = function(w) {
    if (grepl("ESS has been capped", conditionMessage(w), fixed = TRUE)) {
      invokeRestart("muffleWarning")
    }
  })
}

describe_fit <- function(fit) {
  b <- trial_balance(fit$data)
  kept <- length(fit$draws[[1L]]$mu)
  c(model_title(fit),
    sprintf("Data: %s by %s x %s: %d genotypes, %d environments, %d plots",
            fit$data$response, fit$data$genotype, fit$data$environment, b$n_genotypes,
            b$n_environments, b$n_plots),
    sprintf("      %d of %d cells observed, %s, at most %d plots per cell",
            b$observed_cells, b$n_cells, if (b$balanced) "balanced" else "unbalanced",
            max(fit$data$cell_n)),
    sprintf("Draws: %d chains x %d kept (iter %d, warmup %d, thin %d, seed %s)%s",
            fit$chains, kept, fit$iter, fit$warmup, fit$thin, format(fit$seed),
            if (isTRUE(fit$interrupted)) ", interrupted" else ""),
    describe_keep(fit),
    sprintf("Sampler: %s", sampler_info(fit_sampler(fit))$label),
    describe_auto(fit))
}

# A line on the groups of draws a fit did not keep, if any.
describe_keep <- function(fit) {
  dropped <- keep_groups(fit_family(fit))[!is_kept(keep_groups(fit_family(fit)), fit)]
  if (length(dropped) == 0L) return(character(0))
  sprintf("      draws kept of %s; not kept: %s",
          paste(c("mu, sigma2, deviance", fit$keep), collapse = ", "),
          paste(dropped, collapse = ", "))
}

# Main parameters of a fit as a draws_array: those variable_table marks "core" (or also
# "main"), followed by the quantities the family derives from them.
main_draws <- function(fit, core_only = FALSE) {
  vars <- fit_variables(fit)
  keys <- vars$variable[vars$summary %in% c("core", if (!core_only) "main")]
  cube <- posterior::as_draws_array(draws_cube(fit, keys))
  if (core_only) return(cube)
  derived <- derived_draws(fit)
  if (is.null(derived)) return(cube)
  posterior::as_draws_array(posterior::bind_draws(cube, derived, along = "variable"))
}

# Quantities a summary reports in place of stored ones (as a draws_array), or NULL.
derived_draws <- function(fit) UseMethod("derived_draws")

#' @exportS3Method
derived_draws.korvane_fit <- function(fit) NULL

# The slopes 1 + b of the genotypes that have their own.
#' @exportS3Method
derived_draws.korvane_stability <- function(fit) {
  if (!fit_properties(fit)[["slopes"]] || !is_kept("regression", fit)) return(NULL)
  slopes <- draws_cube(fit, "b")
  slopes[] <- 1 + slopes
  dimnames(slopes)$variable <- sub("^b\\[", "slope[", dimnames(slopes)$variable)
  posterior::as_draws_array(slopes)
}

no_draws_note <- paste("The fit holds no draws: its sampling was interrupted before the first",
                       "kept iteration. Continue it with extend_fit(fit, 0).")

diagnose <- function(table, chains) {
  notes <- character(0)
  rhat <- table$rhat
  high <- table$variable[!is.na(rhat) & rhat > 1.01]
  if (length(high)) {
    notes <- c(notes, sprintf(paste("R-hat above 1.01 for %d parameter%s (%s): the chains",
                                    "have not mixed; run more iterations."),
                              length(high), if (length(high) == 1L) "" else "s",
                              paste(utils::head(high, 5L), collapse = ", ")))
  }
  ess <- pmin(table$ess_bulk, table$ess_tail)
  low <- table$variable[!is.na(ess) & ess < 100 * chains]
  if (length(low)) {
    notes <- c(notes, sprintf(paste("Bulk or tail ESS below %d for %d parameter%s (%s):",
                                    "estimates may be unreliable; run more iterations."),
                              100L * chains, length(low), if (length(low) == 1L) "" else "s",
                              paste(utils::head(low, 5L), collapse = ", ")))
  }
  notes
}

#' Summaries of korvane fits
#'
#' `summary()` gives the model, the trial's size and balance, the run settings and the
#' posterior mean, standard deviation, median, 5% and 95% quantiles, R-hat and bulk and
#' tail effective sample sizes (from the posterior package) of the main parameters: the
#' grand mean, the error variance(s), the genotype and environment effects, and the term
#' sizes (AMMI, GGE) or the slopes and deviation variances (stability). It warns when an
#' R-hat exceeds 1.01 or an effective sample size is below 100 per chain, and, for
#' stability fits of a trial with one plot per cell, that the plot error and deviation
#' variances are confounded. `print()` shows the core parameters only, and gives the same
#' warnings.
#'
#' @param object,x A fit from [fit_ammi()] or [fit_stability()], or its summary.
#' @param ... Not used.
#' @return `summary()` returns an object of class `summary.korvane_fit` whose element
#'   `parameters` is the posterior package's `draws_summary` table.
#' @examples
#' set.seed(2)
#' trial <- expand.grid(site = paste0("S", 1:4), line = paste0("L", 1:4))
#' trial$yield <- 6 + rnorm(4)[trial$line] + rnorm(4, 0, 2)[trial$site] + rnorm(16, 0, 0.3)
#' fit <- fit_stability(trial, "yield", "line", "site", chains = 2, iter = 100,
#'                      warmup = 50, seed = 1)
#' fit
#' s <- suppressWarnings(summary(fit))
#' s$parameters
#' @export
summary.korvane_fit <- function(object, ...) {
  kept <- length(object$draws[[1L]]$mu)
  table <- if (kept > 0L) summarise_quietly(main_draws(object)) else NULL
  notes <- fit_notes(object, table)
  for (note in notes) cli::cli_warn(note)
  structure(list(header = describe_fit(object), parameters = table, notes = notes),
            class = "summary.korvane_fit")
}

# What summary() warns about, and print() too: the convergence diagnostics of the main
# parameters (from `table`, a summary holding rhat, ess_bulk and ess_tail) and what the
# trial cannot tell the model.
fit_notes <- function(fit, table) {
  kept <- length(fit$draws[[1L]]$mu)
  notes <- if (kept > 1L) diagnose(table, fit$chains) else if (kept == 1L)
    "Too few draws for convergence diagnostics." else no_draws_note
  c(notes, auto_notes(fit), identification_notes(fit))
}

# Quantities the data of a fit cannot inform, as notes; none by default.
identification_notes <- function(fit) UseMethod("identification_notes")

#' @exportS3Method
identification_notes.korvane_fit <- function(fit) character(0)

# What the trial cannot separate in an AMMI or GGE fit.
#' @exportS3Method
identification_notes.korvane_ammi <- function(fit) {
  variance <- if (identical(fit$variance, "environment")) {
    environment_variance_note(fit)
  } else {
    common_variance_note(fit)
  }
  c(variance, cell_effect_note(fit))
}

# With one plot per cell a cell effect and its plot's error enter the likelihood only
# through their sum, as the stability models' deviations do.
cell_effect_note <- function(fit) {
  if (!"cell" %in% fit$random_effects || max(fit$data$cell_n) > 1L) return(character(0))
  paste("With one plot per cell, the plot error variance sigma2 and the variance of the",
        "cell effects sigma2_r are confounded: the data inform only their sum, so their",
        "split (and its R-hat and ESS) mostly restates the priors. Predictions of untested",
        "cells use the sum. cell_effects = FALSE leaves the cell effects out.")
}

# With one plot per cell an environment's error variance is informed only by what its
# effect and its term scores leave of its cells: n_j - 1 - Q values. With a handful, the
# variances and the terms trade off and the chains mix slowly.
environment_variance_note <- function(fit) {
  if (max(fit$data$cell_n) > 1L) return(character(0))
  left <- stats::median(colSums(fit$data$cell_n > 0)) - 1 - fit$n_terms
  if (left >= 5) return(character(0))
  sprintf(paste("With one plot per cell, each environment's error variance rests on about",
                "%s residual value%s (its cells less its effect and its %d term score%s): the",
                "variances and the terms trade off and the chains mix slowly. variance =",
                "\"common\" pools them; fewer terms leave each more."),
          format(max(left, 0)), if (left == 1) "" else "s", fit$n_terms,
          if (fit$n_terms == 1) "" else "s")
}

# One error variance rests on what the model's mean leaves of the plots: their number less
# the mean's parameters (mu and the effects, I + J - 1; term k, I + J - 1 - 2k; a GGE model
# has no genotype effects and one more per term). A 6 x 5 trial with one plot per cell and
# four terms leaves none: the terms absorb the noise and the variance restates its prior.
common_variance_note <- function(fit) {
  n_i <- length(fit$data$genotypes)
  n_j <- length(fit$data$environments)
  k <- seq_len(fit$n_terms)
  effects <- isTRUE(model_info(fit$model)$genotype_effects)
  mean_parameters <- if (effects) n_i + n_j - 1 + sum(n_i + n_j - 1 - 2 * k) else
    n_j + sum(n_i + n_j - 2 * k)
  left <- length(fit$data$y_obs) - mean_parameters
  if (left >= 5) return(character(0))
  sprintf(paste("The model's mean has %d parameters for %d plots, which leaves %s for the",
                "error variance: it rests mostly on its prior, and the terms absorb the",
                "plot noise. Fewer terms (see compare_terms()) or replicated plots leave more."),
          mean_parameters, length(fit$data$y_obs),
          if (left <= 0) "nothing" else sprintf("%d value%s", left, if (left == 1) "" else "s"))
}

# With one plot per cell the plot error and the cell's deviation from its line enter the
# likelihood only through their sum, sigma2 + sd2_i, so only the sum (and, with one
# deviation variance per genotype, the differences between genotypes) is identified.
#' @exportS3Method
identification_notes.korvane_stability <- function(fit) {
  if (max(fit$data$cell_n) > 1L) return(character(0))
  shared <- identical(model_info(fit$model)$deviation, "shared")
  meaning <- if (shared) {
    "Only sigma2 + sd2 is estimated; a genotype's stability is then read from its slope."
  } else {
    paste("Differences between genotypes remain: the stability probabilities rank them by",
          "their scatter about their lines (sigma2 + sd2), not by sd2 alone.")
  }
  paste("With one plot per cell, the plot error variance sigma2 and the deviation",
        "variance sd2 are confounded: the data inform only their sum, so their split (and",
        "its R-hat and ESS) mostly restates the priors. Effects, slopes and predictions of",
        "untested cells (which use the sum) are not affected.", meaning, "To separate them, analyse a replicated trial (one plot",
        "per replicate, `replicate =`); for the interaction itself use fit_ammi().")
}

#' @rdname summary.korvane_fit
#' @export
print.summary.korvane_fit <- function(x, ...) {
  cat(x$header, sep = "\n")
  cat("\n")
  if (!is.null(x$parameters)) print(as.data.frame(x$parameters), digits = 3, row.names = FALSE)
  if (length(x$notes)) cat("\n", paste("Note:", x$notes), sep = "\n")
  invisible(x)
}

#' @rdname summary.korvane_fit
#' @export
print.korvane_fit <- function(x, ...) {
  cat(describe_fit(x), sep = "\n")
  kept <- length(x$draws[[1L]]$mu)
  if (kept > 0L) {
    cat("\n")
    table <- summarise_quietly(main_draws(x, core_only = TRUE), "mean", "sd",
                                        "quantile2", "rhat",
                                        "ess_bulk")
    print(as.data.frame(table), digits = 3, row.names = FALSE)
  } else {
    cat("\n", no_draws_note, "\n", sep = "")
  }
  cat("\nUse summary() for all effects and convergence diagnostics.\n")
  checks <- if (kept > 1L) {
    summarise_quietly(main_draws(x), posterior::default_convergence_measures())
  }
  for (note in fit_notes(x, checks)) cli::cli_warn(note)
  invisible(x)
}

# Lines that describe how the run ended and what its draws reached, for print() and
# summary().
describe_auto <- function(fit) {
  a <- fit$auto
  head <- if (!is.null(a)) {
    why <- switch(a$status,
      met = "targets met",
      time = sprintf("stopped at the time limit (%s s) before the targets were met",
                     format(a$targets$max_time)),
      iterations = sprintf("stopped at the iteration limit (%s) before the targets were met",
                           format(a$targets$max_iter, big.mark = ",")),
      interrupted = "interrupted before the targets were met")
    warm <- if (a$restarts > 0L) sprintf("; warm-up extended %d time%s from %d", a$restarts,
                                         if (a$restarts == 1L) "" else "s", a$warmup_start)
    sprintf("Run length: automatic, %s after %.1f s%s", why, a$elapsed, warm %||% "")
  }
  r <- fit$convergence$reached
  if (is.null(r)) return(head)
  shown <- ifelse(r$criterion == "R-hat", sprintf("%.3f", r$value), sprintf("%.0f", r$value))
  sign <- ifelse(r$criterion == "R-hat", ifelse(r$met, "<=", ">"), ifelse(r$met, ">=", "<"))
  parts <- sprintf("%s %s %s %s%s", r$criterion, shown, sign,
                   vapply(r$target, format, character(1)),
                   ifelse(r$met, "", sprintf(" (missed: %s)", r$worst)))
  rec <- fit$convergence
  by_group <- vapply(split(parts, factor(r$group, unique(r$group))), paste, character(1),
                     collapse = ", ")
  cells <- switch(rec$cells_checked, all = sprintf("%d cell means", rec$n_cells),
                  screened = sprintf("a screen of the %d cell means", rec$n_cells),
                  none = "no cell means (not kept)")
  c(head, sprintf("Convergence: %s over %d parameters and %s", if (rec$met) "targets met" else
                    "targets missed", rec$n_parameters, cells),
    sprintf("      %s: %s", names(by_group), by_group))
}

# Notes for summary() and print() on targets the draws missed.
auto_notes <- function(fit) {
  record <- fit$convergence
  if (is.null(record) || isTRUE(record$met)) return(character(0))
  sprintf(paste("The chains missed their convergence targets (%s); continue them with",
                "extend_fit(fit, iter = \"auto\")."),
          paste(missed_targets(record), collapse = "; "))
}
