# The two fit classes. A fit holds the kept draws of every chain (one list per chain, each
# quantity with its genotype, environment and term labels), the data summaries the chains
# were run on, the resolved priors and starting values, the run settings and the call.

ammi_models <- c("ammi", "gge")
stability_models <- c("eberhart_russell", "finlay_wilkinson", "shukla")

new_korvane_fit <- function(fields, subclass) {
  structure(fields, class = c(subclass, "korvane_fit"))
}

#' @noRd
new_korvane_ammi <- function(draws, data, model, variance, n_terms, priors, inits, chains,
                             iter, warmup, thin, seed, pointwise, interrupted, call) {
  new_korvane_fit(list(
    model = model, variance = variance, n_terms = as.integer(n_terms), data = data,
    draws = draws, pointwise = pointwise, priors = priors, inits = inits,
    chains = as.integer(chains), iter = as.integer(iter), warmup = as.integer(warmup),
    thin = as.integer(thin), seed = seed, interrupted = interrupted, call = call
  ), "korvane_ammi")
}

#' @noRd
new_korvane_stability <- function(draws, data, model, priors, inits, chains, iter, warmup,
                                  thin, seed, pointwise, interrupted, call) {
  new_korvane_fit(list(
    model = model, data = data, draws = draws, pointwise = pointwise, priors = priors,
    inits = inits, chains = as.integer(chains), iter = as.integer(iter),
    warmup = as.integer(warmup), thin = as.integer(thin), seed = seed,
    interrupted = interrupted, call = call
  ), "korvane_stability")
}

# Shapes every chain's draws must have: the trailing dimensions of each stored quantity.
ammi_draw_shapes <- function(fit) {
  n_i <- length(fit$data$genotypes)
  n_j <- length(fit$data$environments)
  n_q <- fit$n_terms
  list(mu = integer(0), deviance = integer(0),
       sigma2 = if (identical(fit$variance, "environment")) n_j else integer(0),
       tau = n_i, delta = n_j, lambda = n_q, alpha = c(n_i, n_q), gamma = c(n_j, n_q))
}

stability_draw_shapes <- function(fit) {
  n_i <- length(fit$data$genotypes)
  n_j <- length(fit$data$environments)
  list(mu = integer(0), deviance = integer(0), sigma2 = integer(0), g = n_i, h = n_j,
       b = n_i, sd2 = if (identical(fit$model, "finlay_wilkinson")) 1L else n_i,
       d = c(n_i, n_j))
}

validate_fit_common <- function(fit, shapes) {
  data <- fit$data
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
  settings <- c(chains = fit$chains, iter = fit$iter, warmup = fit$warmup, thin = fit$thin)
  if (anyNA(settings) || any(settings[c("chains", "iter", "thin")] < 1L) ||
      settings[["warmup"]] < 0L) {
    cli::cli_abort("A korvane fit needs positive {.field chains}, {.field iter}, {.field thin}.")
  }
  if (length(fit$draws) != fit$chains) {
    cli::cli_abort("A korvane fit needs one set of draws per chain ({fit$chains}).")
  }
  n_kept <- NULL
  for (chain in fit$draws) {
    for (key in names(shapes)) {
      x <- chain[[key]]
      kept <- if (is.null(dim(x))) length(x) else dim(x)[1L]
      extent <- if (is.null(dim(x))) integer(0) else dim(x)[-1L]
      wanted <- as.integer(shapes[[key]])
      if (is.null(x) || !is.numeric(x) || !identical(as.integer(extent), wanted)) {
        cli::cli_abort("The draws of {.field {key}} have the wrong shape.")
      }
      n_kept <- n_kept %||% kept
      if (kept != n_kept) {
        cli::cli_abort("Every quantity of every chain must hold the same number of draws.")
      }
    }
  }
  if (!is.null(fit$pointwise)) {
    if (!all(vapply(fit$pointwise[c("lse", "lmean", "lm2")], length, integer(1)) ==
             length(data$y_obs))) {
      cli::cli_abort("The pointwise accumulators must have one entry per observation.")
    }
  }
  invisible(fit)
}

#' @noRd
validate_korvane_ammi <- function(fit) {
  if (!inherits(fit, "korvane_ammi")) {
    cli::cli_abort("{.arg fit} must be of class {.cls korvane_ammi}.")
  }
  if (!fit$model %in% ammi_models) {
    cli::cli_abort("{.field model} must be one of {.val {ammi_models}}.")
  }
  if (!fit$variance %in% c("common", "environment")) {
    cli::cli_abort("{.field variance} must be {.val common} or {.val environment}.")
  }
  validate_fit_common(fit, ammi_draw_shapes(fit))
}

#' @noRd
validate_korvane_stability <- function(fit) {
  if (!inherits(fit, "korvane_stability")) {
    cli::cli_abort("{.arg fit} must be of class {.cls korvane_stability}.")
  }
  if (!fit$model %in% stability_models) {
    cli::cli_abort("{.field model} must be one of {.val {stability_models}}.")
  }
  validate_fit_common(fit, stability_draw_shapes(fit))
}

`%||%` <- function(x, y) if (is.null(x)) y else x
