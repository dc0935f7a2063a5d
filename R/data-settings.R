# The settings of a fit, read and checked where they enter: the run settings every fit
# has, the model settings of each family (S3 methods on the fit's class) before the trial
# is known, and those that depend on the trial's size after.

check_run_args <- function(run, call = parent.frame()) {
  chains <- check_count(run$chains, "chains", call = call)
  iter <- check_count(run$iter, "iter", call = call)
  warmup <- check_count(run$warmup, "warmup", min = 0L, call = call)
  thin <- check_count(run$thin, "thin", call = call)
  if (warmup >= iter) {
    cli::cli_abort(c("{.arg warmup} ({warmup}) must be smaller than {.arg iter} ({iter}).",
                     "i" = "{.arg iter} counts all iterations, warm-up included."), call = call)
  }
  seed <- run$seed
  if (!is.null(seed) && !(is_whole(seed) && abs(seed) <= .Machine$integer.max)) {
    cli::cli_abort("{.arg seed} must be {.code NULL} or one whole number.", call = call)
  }
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  list(chains = chains, iter = iter, warmup = warmup, thin = thin,
       seed = as.numeric(seed), pointwise = check_flag(run$pointwise, "pointwise", call = call),
       progress = check_flag(run$progress, "progress", call = call))
}

# read_settings(): the settings known before the trial, the model (one of the family's
# rows of model_table) and the family's own options.
#' @exportS3Method
read_settings.korvane_fit <- function(fit, settings, call) {
  fit$model <- check_choice(settings$model, models_of(fit_family(fit)), "model", call = call)
  fit
}

#' @exportS3Method
read_settings.korvane_ammi <- function(fit, settings, call) {
  fit <- NextMethod()
  fit$variance <- check_choice(settings$variance, variance_choices, "variance", call = call)
  fit
}

# settle_trial(): the settings whose limits depend on the trial, checked once fit$data
# holds it.
#' @exportS3Method
settle_trial.korvane_fit <- function(fit, settings, data, call) {
  check_trial_size(fit$data, call = call)
  fit
}

#' @exportS3Method
settle_trial.korvane_ammi <- function(fit, settings, data, call) {
  n_j <- length(fit$data$environments)
  if (identical(fit$variance, "environment") && n_j < 2L) {
    cli::cli_abort(c("{.code variance = \"environment\"} needs at least two environments.",
                     "x" = "The trial has {n_j}.",
                     "i" = "Use {.code variance = \"common\"}."), call = call)
  }
  fit <- NextMethod()
  fit$data$n_rep <- resolve_n_rep(fit$data, settings$n_rep, data, call = call)
  fit$n_terms <- check_n_terms(settings$n_terms, fit, call = call)
  fit
}

# The planned number of plots per cell: given, or the number of replicate labels, or the
# largest number of plots of a cell.
resolve_n_rep <- function(trial, n_rep, data, call = parent.frame()) {
  if (is.null(n_rep)) {
    planned <- if (is.null(trial$replicate)) 0L else
      length(unique(data[[trial$replicate]][!is.na(data[[trial$response]])]))
    return(max(trial$max_plots, planned))
  }
  n_rep <- check_count(n_rep, "n_rep", call = call)
  if (trial$max_plots > n_rep) {
    cli::cli_abort(c(
      "A cell of the trial has {trial$max_plots} plots, more than {.arg n_rep} = {n_rep}.",
      "i" = "Set {.arg n_rep} to at least {trial$max_plots}, or leave it {.code NULL}."),
      call = call)
  }
  n_rep
}

# Without genotype main effects (GGE) the terms carry them: one term more is allowed, and
# at least one is needed.
check_n_terms <- function(n_terms, fit, call = parent.frame()) {
  n_i <- length(fit$data$genotypes)
  n_j <- length(fit$data$environments)
  effects <- model_info(fit$model)$genotype_effects
  n_terms <- check_count(n_terms, "n_terms", min = if (effects) 0L else 1L, call = call)
  largest <- largest_n_terms(fit)
  if (n_terms > largest) {
    cli::cli_abort(c("{.arg n_terms} = {n_terms} is too large for {n_i} genotypes and \\
                      {n_j} environments.",
                     "i" = "The largest allowed for {.code model = \"{fit$model}\"} is {largest}."),
                   call = call)
  }
  n_terms
}

# The most multiplicative terms an AMMI fit of its trial can have.
largest_n_terms <- function(fit) {
  n_i <- length(fit$data$genotypes)
  n_j <- length(fit$data$environments)
  if (model_info(fit$model)$genotype_effects) min(n_i - 1L, n_j - 1L) else min(n_i - 1L, n_j)
}
