# The one way every fit is made, whatever its model and its sampler:
#
#   read and check the arguments -> prepare the trial -> resolve the priors ->
#   start values -> run the chains -> construct and validate the fit
#
# The front ends (fit_ammi(), fit_stability()) name their family and hand their arguments
# over. What differs between families lives in model_table and in the S3 methods of the
# fit's class (read_settings(), settle_trial(), classical_start(), jitter_start()); what
# differs between samplers lives in the engines. The fit grows through the steps, so
# every later step (and a later refit, continuation or cross-validation fold) reads one
# record.

#' Fit a model of a family
#'
#' @param family "ammi" or "stability" (a row of family_table).
#' @param trial The data frame and its column names, as prepare_trial() takes them.
#' @param settings The model settings, read by the family's methods.
#' @param priors Prior settings, as given by the user.
#' @param run chains, iter, warmup, thin, seed, pointwise and progress.
#' @param env The frame of the front end, which errors are reported from.
#' @noRd
fit_model <- function(family, call, trial, settings, priors, run, env = parent.frame()) {
  # the arguments as given, without the data: what update() and compare_terms() refit with
  args <- c(trial[names(trial) != "data"], settings, list(priors = priors), run)
  fit <- read_settings(new_korvane_fit(list(call = call, args = args), family), settings, env)
  run <- check_run_args(run, call = env)
  fit[c("chains", "iter", "warmup", "thin", "seed")] <- run[c("chains", "iter", "warmup",
                                                               "thin", "seed")]
  fit$sampler <- check_sampler(settings$sampler, fit, call = env)
  priors <- as_korvane_priors(priors, family, call = env)
  check_memory(fit, trial_dims(trial, settings, env), run, call = env)
  fit$data <- do.call(prepare_trial, c(trial, list(inform = run$progress, call = env)))
  fit <- settle_trial(fit, c(settings, list(priors = priors)), trial$data, env)
  fit$units <- response_units(fit$data$y_obs, call = env)
  fit$priors <- resolve_priors(priors, fit, call = env)
  # the cell effects of an AMMI fit are not stored, so its per-plot summaries cannot be
  # formed from the draws afterwards: the sampler accumulates them
  if (has_cell_effects(fit)) run$pointwise <- TRUE
  if (identical(run$iter, "auto")) run$auto$max_iter <- auto_max_iter(fit, run)
  check_storage(fit, run, call = env)
  fit <- start_chains(fit)
  fit <- if (identical(run$iter, "auto")) run_to_targets(fit, run) else {
    judge_fit(sample_fit(fit, run), run$auto)
  }
  settle_pointwise(fit)
}

# A fit of a fixed length is judged by the targets of an automatic run as well: the record
# goes into the fit, and a miss is said at once.
judge_fit <- function(fit, control) {
  fit$convergence <- NULL
  if (isTRUE(fit$interrupted) || length(fit$draws[[1L]]$mu) < 4L) return(fit)
  fit$convergence <- convergence_record(check_convergence(fit, control))
  warn_unconverged_fit(fit)
}

# The classical fit the chains start around, and one jittered copy of it per chain,
# drawn from the stream after the chains' own. Both are computed in the units the routine
# runs in and kept in the data's units.
start_chains <- function(fit) {
  model <- in_model_units(fit)
  start <- classical_start(model)
  stream <- chain_streams(fit$seed, fit$chains + 1L)[[fit$chains + 1L]]
  inits <- with_stream(stream, lapply(seq_len(fit$chains), function(k) {
    jitter_start(model, start)
  }))
  fit$start <- convert_quantities(start, fit, "data")
  fit$inits <- lapply(inits, convert_quantities, fit = fit, to = "data")
  fit
}

# Run the chains of a fit from its starting values and complete it with their draws.
sample_fit <- function(fit, run, report = NULL) {
  fit <- begin_chains(fit, run$pointwise)
  advance_fit(fit, run$iter, run$progress, report)
}

# A fit whose chains are at their starting values and have drawn nothing yet.
begin_chains <- function(fit, pointwise) {
  model <- in_model_units(fit)
  engine <- fit_engine(fit)
  job <- engine$setup(model)
  empty <- engine$call(job, engine$start(model$inits[[1L]], job), 0L, integer(0), FALSE)
  draws <- kept_draws(engine$parse(job, empty), stored_variables(fit)$variable)
  fit$draws <- rep(list(convert_quantities(draws, fit, "data")), fit$chains)
  fit["pointwise"] <- list(NULL)
  fit$interrupted <- FALSE
  fit$ends <- list(iteration = 0L, states = lapply(model$inits, engine$start, job = job),
                   streams = chain_streams(fit$seed, fit$chains + 1L)[seq_len(fit$chains)],
                   pointwise = if (pointwise) pointwise_of(empty, 0L))
  fit
}

# Run every chain of a fit on from where it ended (fit$ends) to iteration `iter`, with the
# fit's warm-up and thinning, and add the new draws. The chains continue from their
# states and random-number streams, so the draws are those of one run to `iter`.
# Returns the fit; its attribute "batch" holds the new pointwise accumulators (in the
# routine's units).
advance_fit <- function(fit, iter, progress = FALSE, report = NULL) {
  model <- in_model_units(fit)
  engine <- fit_engine(fit)
  job <- engine$setup(model)
  ends <- fit$ends
  run <- list(iter = as.integer(iter), warmup = fit$warmup, thin = fit$thin,
              progress = progress, pointwise = !is.null(ends$pointwise))
  out <- sample_chains(engine, job, ends$states, ends$streams, run,
                       first = ends$iteration + 1L, report = report,
                       kept = stored_variables(fit)$variable)
  new <- lapply(out$draws, convert_quantities, fit = fit, to = "data")
  # (a fit without draws yet takes the new ones as they are: one copy fewer at the peak)
  fit$draws <- Map(function(old, add) {
    if (length(old$mu) == 0L) add else bind_chunks(list(old, add))
  }, fit$draws, new)
  fit$ends <- list(iteration = out$completed, states = out$states, streams = out$streams,
                   pointwise = merge_pointwise(ends$pointwise, out$pointwise))
  fit["pointwise"] <- list(convert_pointwise(fit$ends$pointwise, fit$units, "data"))
  fit$iter <- max(fit$iter, as.integer(iter))
  fit$interrupted <- out$interrupted
  fit <- validate_korvane_fit(fit)
  if (!is.null(out$failure)) stop_worker_failure(fit, out$failure, iter)
  structure(fit, batch = out$pointwise)
}

# A worker that failed (a cluster job killed, a lost process) ends the run with an error
# that carries the fit as far as it got, so that nothing finished is lost.
stop_worker_failure <- function(fit, failure, iter) {
  cli::cli_abort(c(
    "A worker running the chains failed after {fit$ends$iteration} of {iter} iterations.",
    "i" = "The error holds the fit with every stretch finished before (its field \\
           {.field fit}): {.code fit <- rlang::last_error()$fit}, or catch the error \\
           (class {.cls korvane_error_worker}) and take {.code e$fit}. \\
           {.code extend_fit(fit, 0)} completes the run."),
    parent = failure, fit = fit, class = "korvane_error_worker", call = korvane_frame())
}

# Settings and start values by family: methods in data-settings.R and fit-start-*.R.
read_settings <- function(fit, settings, call) UseMethod("read_settings")
settle_trial <- function(fit, settings, data, call) UseMethod("settle_trial")
classical_start <- function(fit) UseMethod("classical_start")
jitter_start <- function(fit, start) UseMethod("jitter_start")
