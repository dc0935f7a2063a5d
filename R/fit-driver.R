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
  fit <- read_settings(new_korvane_fit(list(call = call), family), settings, env)
  run <- check_run_args(run, call = env)
  fit[c("chains", "iter", "warmup", "thin", "seed")] <- run[c("chains", "iter", "warmup",
                                                               "thin", "seed")]
  fit$sampler <- check_sampler(settings$sampler, fit, call = env)
  priors <- as_korvane_priors(priors, family, call = env)
  fit$data <- do.call(prepare_trial, c(trial, list(call = env)))
  fit <- settle_trial(fit, settings, trial$data, env)
  fit$priors <- resolve_priors(priors, fit, call = env)
  fit <- start_chains(fit)
  sample_fit(fit, run)
}

# The classical fit the chains start around, and one jittered copy of it per chain,
# drawn from the stream after the chains' own.
start_chains <- function(fit) {
  fit$start <- classical_start(fit)
  stream <- chain_streams(fit$seed, fit$chains + 1L)[[fit$chains + 1L]]
  fit$inits <- with_stream(stream, lapply(seq_len(fit$chains), function(k) {
    jitter_start(fit, fit$start)
  }))
  fit
}

# Run the chains of a fit from its starting values and complete it with their draws.
sample_fit <- function(fit, run) {
  engine <- fit_engine(fit)
  job <- engine$setup(fit)
  starts <- lapply(fit$inits, engine$start, job = job)
  streams <- chain_streams(fit$seed, fit$chains + 1L)[seq_len(fit$chains)]
  out <- sample_chains(engine, job, starts, streams, run)
  fit$draws <- out$draws
  fit["pointwise"] <- list(out$pointwise)
  fit$interrupted <- out$interrupted
  fit$ends <- list(iteration = out$completed, states = out$states, streams = out$streams)
  validate_korvane_fit(fit)
}

# Settings and start values by family: methods in data-settings.R and fit-start-*.R.
read_settings <- function(fit, settings, call) UseMethod("read_settings")
settle_trial <- function(fit, settings, data, call) UseMethod("settle_trial")
classical_start <- function(fit) UseMethod("classical_start")
jitter_start <- function(fit, start) UseMethod("jitter_start")
