# The settings of a fit, read and checked where they enter: the run settings every fit
# has, the model settings of each family (S3 methods on the fit's class) before the trial
# is known, and those that depend on the trial's size after.

check_run_args <- function(run, call = parent.frame()) {
  chains <- check_count(run$chains, "chains", call = call)
  auto <- identical(run$iter, "auto")
  iter <- if (auto) "auto" else check_count(run$iter, "iter", call = call)
  # half the run, as long as that is no more than 1000 iterations
  if (is.null(run$warmup)) run$warmup <- if (auto) 1000L else min(1000L, iter %/% 2L)
  warmup <- check_count(run$warmup, "warmup", min = 0L, call = call)
  thin <- check_count(run$thin, "thin", call = call)
  if (!auto && warmup >= iter) {
    cli::cli_abort(c("{.arg warmup} ({warmup}) must be smaller than {.arg iter} ({iter}).",
                     "i" = "{.arg iter} counts all iterations, warm-up included."), call = call)
  }
  seed <- run$seed
  if (!is.null(seed) && !(is_whole(seed) && abs(seed) <= .Machine$integer.max)) {
    cli::cli_abort(c("{.arg seed} must be {.code NULL} or one whole number between \\
                      {format_count(-.Machine$integer.max)} and \\
                      {format_count(.Machine$integer.max)}.",
                     "x" = "You supplied {shown_value(seed)}."), call = call)
  }
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  # fits of a fixed length are judged by the same targets at their end
  control <- check_auto_control(run$auto, call = call)
  if (auto) control <- check_auto_room(warmup, control, call)
  list(chains = chains, iter = iter, warmup = warmup, thin = thin,
       seed = as.numeric(seed), pointwise = check_flag(run$pointwise, "pointwise", call = call),
       progress = check_flag(run$progress, "progress", call = call), auto = control)
}

# read_settings(): the settings known before the trial, the model (one of the family's
# rows of model_table) and the family's own options.
#' @exportS3Method
read_settings.korvane_fit <- function(fit, settings, call) {
  fit$model <- check_choice(settings$model, models_of(fit_family(fit)), "model", call = call)
  fit$keep <- check_keep(settings$keep, fit, call = call)
  fit
}

#' @exportS3Method
read_settings.korvane_ammi <- function(fit, settings, call) {
  fit <- NextMethod()
  fit$variance <- check_choice(settings$variance, variance_choices, "variance", call = call)
  if (!is.null(settings$cell_effects)) check_flag(settings$cell_effects, "cell_effects", call)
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
  fit$random_effects <- random_effects(fit, settings, call)
  # kept so that refits to other data (the folds of a cross-validation) choose again
  fit$sampler_auto <- identical(fit$sampler, "auto")
  fit$sampler <- fit_sampler(fit)
  fit
}

# The random effects beyond the model's own that a fit draws: "genotype" for genotype
# effects with a drawn variance (the default where the model has genotype effects and the
# sampler can draw it; `tau_var` in the priors fixes their prior variance instead), "cell"
# for cell effects (by default where some cell has several plots, which tell them from
# plot error). Only samplers marked `random` in sampler_table draw them.
random_effects <- function(fit, settings, call = parent.frame()) {
  given <- names(settings$priors$given)
  able <- identical(fit$sampler, "auto") || isTRUE(sampler_info(fit$sampler)$random)
  cells <- settings$cell_effects %||% (able && any(fit$data$cell_n > 1))
  asked <- c(if (any(c("nu_tau", "s2_tau") %in% given)) "random genotype effects",
             if (isTRUE(settings$cell_effects)) "cell effects")
  if (!able && length(asked)) {
    cli::cli_abort(c("The {.val {fit$sampler}} sampler cannot draw {.and {asked}}.",
                     "i" = "Use {.code sampler = \"observed\"} (or {.code \"auto\"})."),
                   call = call)
  }
  genotype <- able && isTRUE(model_info(fit$model)$genotype_effects) && !"tau_var" %in% given
  c(if (genotype) "genotype", if (cells) "cell")
}

# The planned number of plots per cell: given, or the number of replicate labels of an
# environment (the most of any: labels are often nested in environments, R1-R3 at one
# site and R4-R6 at the next), or the largest number of plots of a cell. A planned number
# far above what the cells hold makes the sampler impute most of the table in every
# iteration, which slows mixing and moves the error variance: it is reported with its
# likely cause.
resolve_n_rep <- function(trial, n_rep, data, call = parent.frame()) {
  labels <- if (is.null(trial$replicate)) 0L else replicate_labels(trial, data)
  source <- if (!is.null(n_rep)) "given" else if (!is.null(trial$replicate)) "labels" else
    "largest"
  if (is.null(n_rep)) {
    n_rep <- max(trial$max_plots, labels)
  } else {
    n_rep <- check_count(n_rep, "n_rep", call = call)
  }
  if (trial$max_plots > n_rep) {
    cli::cli_abort(c(
      "A cell of the trial has {trial$max_plots} plots, more than {.arg n_rep} = {n_rep}.",
      "i" = "Set {.arg n_rep} to at least {trial$max_plots}, or leave it {.code NULL}."),
      call = call)
  }
  warn_n_rep(trial, n_rep, source, labels, call)
  n_rep
}

# The most replicate labels any environment has among its plots with a response.
replicate_labels <- function(trial, data) {
  seen <- !is.na(data[[trial$response]])
  pairs <- unique(data.frame(env = data[[trial$environment]][seen],
                             rep = data[[trial$replicate]][seen]))
  max(0L, table(pairs$env))
}

warn_n_rep <- function(trial, n_rep, source, labels, call) {
  counts <- trial$cell_n[trial$cell_n > 0]
  typical <- stats::median(counts)
  imputed <- round(100 * sum(n_rep - trial$cell_n) / (n_rep * length(trial$cell_n)))
  cause <- switch(source,
    labels = c("i" = "The {.arg replicate} column {.val {trial$replicate}} has up to \\
                      {labels} labels in one environment: is it a plot-ID column? Name the \\
                      replicate (block) column, or set {.arg n_rep}."),
    given = c("i" = "Set {.arg n_rep} to the planned number of plots per cell."),
    largest = c("i" = "{sum(counts == n_rep)} cell{?s} {?has/have} {n_rep} plots (repeated \\
                       check plots?), while most have {typical}. Name the {.arg replicate} \\
                       column or set {.arg n_rep}."))
  far <- if (source == "largest") n_rep > 2 * typical else n_rep > 2 * trial$max_plots
  if (far) {
    cli::cli_warn(c(
      "{.arg n_rep} = {n_rep} plots per cell, but no cell has more than \\
       {trial$max_plots} and most have {typical}: {imputed}% of the table is imputed in \\
       every iteration.", cause), call = call)
  }
}

# Without genotype main effects (GGE) the terms carry them: one term more is allowed, and
# at least one is needed.
check_n_terms <- function(n_terms, fit, call = parent.frame()) {
  n_i <- length(fit$data$genotypes)
  n_j <- length(fit$data$environments)
  effects <- model_info(fit$model)$genotype_effects
  largest <- largest_n_terms(fit)
  if (!is_whole(n_terms) || n_terms <= largest) {
    n_terms <- check_count(n_terms, "n_terms", min = if (effects) 0L else 1L, call = call)
  }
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

# The sampler of a fit: the one it names in fit$sampler, else its model's default, with
# "auto" resolved by the trial (auto_ammi_sampler()).
fit_sampler <- function(fit) {
  name <- fit$sampler %||% model_info(fit$model)$sampler
  if (identical(name, "auto")) auto_ammi_sampler(fit$data, fit$random_effects) else name
}

# The sampler "auto" chooses for an AMMI or GGE fit of a prepared trial: the observed-data
# one whenever a plot is missing (an empty cell, or a cell with fewer than n_rep plots) or
# random effects are drawn, the augmenting one for a complete table with neither, where
# the two sample the same posterior and completion never runs.
auto_ammi_sampler <- function(data, random = character(0)) {
  if (length(random) || any(data$cell_n < data$n_rep)) "observed" else "augment"
}

# A sampler chosen for a fit: NULL for the model's default, else the name of a sampler
# that serves the fit's family, or "auto" where the model's default is to choose by the
# trial (settle_trial() then resolves it).
check_sampler <- function(sampler, fit, call = parent.frame()) {
  default <- model_info(fit$model)$sampler
  if (is.null(sampler)) return(default)
  serving <- sampler_table$sampler[sampler_table$family == fit_family(fit)]
  choices <- c(if (identical(default, "auto")) "auto", serving)
  check_choice(sampler, choices, "sampler", call = call)
}
