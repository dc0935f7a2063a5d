# The fit classes, one per family of model_table: korvane_ammi and korvane_stability, both
# also korvane_fit. A fit holds the kept draws of every chain (one list per chain, each
# quantity with its genotype, environment and term labels), the data summaries the chains
# were run on, the resolved priors, the classical start and the jittered starting values,
# the run settings, the sampler that ran the chains with the state and random-number
# stream each chain ended with, and the call.

#' @noRd
new_korvane_fit <- function(fields, family = family_of_model(fields$model)) {
  counts <- intersect(names(fields), c("n_terms", "chains", "iter", "warmup", "thin"))
  fields[counts] <- lapply(fields[counts], as.integer)
  structure(fields, class = c(family_info(family)$class, "korvane_fit"))
}

#' @noRd
validate_korvane_fit <- function(fit) {
  family <- fit_family(fit)
  if (!inherits(fit, "korvane_fit") || is.na(family)) {
    cli::cli_abort("{.arg fit} must be of a class in {.val {family_table$class}}.")
  }
  if (!isTRUE(fit$model %in% models_of(family))) {
    cli::cli_abort("{.field model} must be one of {.val {models_of(family)}}.")
  }
  if (!is.null(fit$variance) && !isTRUE(fit$variance %in% variance_choices)) {
    cli::cli_abort("{.field variance} must be one of {.val {variance_choices}}.")
  }
  validate_fit_data(fit$data)
  validate_fit_run(fit)
  validate_fit_draws(fit, draw_shapes(fit))
  invisible(fit)
}

validate_fit_data <- function(data) {
  n_i <- length(data$genotypes)
  n_j <- length(data$environments)
  if (!is.character(data$genotypes) || !is.character(data$environments) ||
      anyDuplicated(data$genotypes) || anyDuplicated(data$environments)) {
    cli::cli_abort("A korvane fit needs unique character genotype and environment labels.")
  }
  for (key in c("cell_sum", "cell_ss", "cell_n")) {
    if (!identical(dim(data[[key]]), c(n_i, n_j))) {
      cli::cli_abort("The cell summary {.field {key}} must be {n_i} x {n_j}.")
    }
  }
  if (length(data$y_obs) != length(data$y_cell)) {
    cli::cli_abort("The observations and their cell indices differ in length.")
  }
}

validate_fit_run <- function(fit) {
  settings <- c(chains = fit$chains, iter = fit$iter, warmup = fit$warmup, thin = fit$thin)
  if (length(settings) != 4L || anyNA(settings) ||
      any(settings[c("chains", "iter", "thin")] < 1L) || settings[["warmup"]] < 0L) {
    cli::cli_abort("A korvane fit needs positive {.field chains}, {.field iter}, {.field thin}.")
  }
  if (length(fit$draws) != fit$chains) {
    cli::cli_abort("A korvane fit needs one set of draws per chain ({fit$chains}).")
  }
  if (!is.null(fit$pointwise)) {
    if (!all(lengths(fit$pointwise[c("lse", "lmean", "lm2")]) == length(fit$data$y_obs))) {
      cli::cli_abort("The pointwise accumulators must have one entry per observation.")
    }
  }
}

# Every quantity of every chain has its shape and the same number of draws.
validate_fit_draws <- function(fit, shapes) {
  n_kept <- NULL
  for (chain in fit$draws) {
    for (key in names(shapes)) {
      x <- chain[[key]]
      kept <- if (is.null(dim(x))) length(x) else dim(x)[1L]
      extent <- if (is.null(dim(x))) integer(0) else dim(x)[-1L]
      if (is.null(x) || !is.numeric(x) || !identical(as.integer(extent), shapes[[key]])) {
        cli::cli_abort("The draws of {.field {key}} have the wrong shape.")
      }
      n_kept <- n_kept %||% kept
      if (kept != n_kept) {
        cli::cli_abort("Every quantity of every chain must hold the same number of draws.")
      }
    }
  }
}
