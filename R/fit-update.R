#' Refit a model with some arguments changed
#'
#' Fits the model of `object` again with the arguments it was fitted with, except those
#' given here: `update(fit, n_terms = 3)`, `update(fit, variance = "environment")`,
#' `update(fit, data = newdata)`. Unlike [stats::update()], nothing is evaluated again
#' from the call: the fit keeps the values of its arguments and, without `data`, is
#' refitted to the plots it holds, so an update gives the same result wherever it is
#' run, also once the data frame the fit came from is gone or has changed. The seed is
#' the fit's own (the one drawn when none was given) unless `seed` is given, so
#' `update(fit)` repeats the fit draw for draw.
#'
#' Without `data` the plots are those of the fit (every plot with a response). Their
#' replicate labels are not stored: the planned number of plots per cell (`n_rep`) stays
#' the fit's unless given, and changing a column (`response`, `genotype`, `environment`,
#' `replicate`) needs `data`. The run is the one the fit was made with; a continuation by
#' [extend_fit()] is not repeated.
#'
#' @param object A fit from [fit_ammi()] or [fit_stability()].
#' @param data A long data frame with the fit's columns, or `NULL` (the default) for the
#'   fit's own plots.
#' @param ... Arguments of [fit_ammi()] or [fit_stability()] to change, by name.
#' @return A new fit of the same class.
#' @seealso [extend_fit()] to continue the chains of a fit; [compare_terms()], which
#'   takes a fit the same way.
#' @examples
#' trial <- simulate_trial(6, 8, n_replicates = 2, seed = 1)
#' fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 1,
#'                 chains = 2, iter = 200, warmup = 100, seed = 1)
#' two <- update(fit, n_terms = 2)
#' two$n_terms
#' identical(update(fit)$draws, fit$draws)
#' @importFrom stats update
#' @export
update.korvane_fit <- function(object, data = NULL, ...) {
  check_fit(object, arg = "object")
  changes <- fitter_args(fitter_of(object), list(...))
  inputs <- refit_inputs(object, data, changes)
  call_fitter(fitter_of(object), inputs$data, inputs$args)
}

# The exported function that fits a fit's family, by name.
fitter_of <- function(fit) family_info(fit_family(fit))$fitter

# Arguments for a fitting function, matched to its arguments as a call would match them
# (by name, partly named or by position after `data`).
fitter_args <- function(fitter, dots, call = korvane_frame()) {
  if (!length(dots)) return(list())
  template <- as.call(c(list(as.name(fitter), data = NULL), dots))
  matched <- tryCatch(match.call(get(fitter, mode = "function"), template),
                      error = function(e) {
    cli::cli_abort(c("{.fn {fitter}} does not take an argument given here.",
                     "x" = conditionMessage(e),
                     "i" = "Its arguments are {.arg {names(formals(fitter))}}."),
                   call = call)
  })
  matched <- as.list(matched)[-1L]
  matched[names(matched) != "data"]
}

# The data and the arguments that refit `fit` with `changes`: its arguments as given, its
# seed, and without `data` its own plots with its planned number of plots per cell.
refit_inputs <- function(fit, data, changes, call = korvane_frame()) {
  args <- fit$args
  if (is.null(args)) {
    cli::cli_abort(c("This fit does not record the arguments it was made with.",
                     "i" = "Fit it again with {.fn {fitter_of(fit)}}."), call = call)
  }
  args$seed <- fit$seed
  if (is.null(data)) {
    columns <- intersect(names(changes), c("response", "genotype", "environment", "replicate"))
    if (length(columns)) {
      cli::cli_abort(c("Changing {.arg {columns}} needs the trial's data frame.",
                       "i" = "Give it as {.arg data}."), call = call)
    }
    data <- trial_frame(fit)
    if (!is.null(fit$data$n_rep)) args$n_rep <- fit$data$n_rep
  }
  args[names(changes)] <- changes
  list(data = data, args = args)
}

# The long data frame of the plots a fit holds, under its column names. Replicate labels
# are not stored: the plots of a cell are numbered instead, which passes the check of one
# plot per replicate as the labels did; refit_inputs() passes the planned number of
# plots per cell on.
trial_frame <- function(fit) {
  d <- fit$data
  n_i <- length(d$genotypes)
  frame <- data.frame(d$y_obs,
                      factor(d$genotypes[d$y_cell %% n_i + 1L], levels = d$genotypes),
                      factor(d$environments[d$y_cell %/% n_i + 1L], levels = d$environments))
  names(frame) <- c(d$response, d$genotype, d$environment)
  if (!is.null(d$replicate)) {
    frame[[d$replicate]] <- stats::ave(d$y_cell, d$y_cell, FUN = seq_along)
  }
  frame
}

# Call a fitting function with `data` and `args`. The data frame goes in by name, so the
# fit's call shows `data` and does not hold a second copy of the trial.
call_fitter <- function(fitter, data, args) {
  call <- as.call(c(list(as.name(fitter), data = quote(data)), args))
  eval(call, list(data = data), topenv())
}
