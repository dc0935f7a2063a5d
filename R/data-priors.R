# Prior settings. The user-facing constructors record what the user fixed; the defaults
# depend on the trial (its size and the spread of the response) and are filled in by
# resolve_priors() once the data are known. The settings of each family, their rules and
# their defaults are the rows of prior_table.

#' Prior settings for AMMI and GGE fits
#'
#' Every argument left at `NULL` takes a weakly informative default that is scaled to the
#' trial when [fit_ammi()] sees the data. With `v` the variance of the response over all
#' plots, `I` genotypes and `J` environments the defaults are:
#'
#' * `mu_mean` the mean response and `mu_var = 6.25 * v` (a prior standard deviation of
#'   2.5 response standard deviations) for the grand mean;
#' * random genotype effects, `tau_i ~ N(tau_mean_i, sigma2_tau)` with `tau_mean = 0`, whose
#'   variance `sigma2_tau` is drawn with the rest: its standard deviation has a half-t
#'   prior with `nu_tau = 1` degree of freedom and scale `sqrt(s2_tau)`, `s2_tau = v / 4`
#'   (a half-Cauchy of scale sd(y) / 2, Gelman 2006). A genotype seen in few environments
#'   is then shrunk towards the others as in a mixed model with random genotypes, by as
#'   much as the spread of the genotypes the trial shows. The half-t prior is nearly flat
#'   from zero to its scale: a scaled inverse chi-square prior, the conjugate choice,
#'   keeps the variance away from zero, and the genotype effects of a trial can be small
#'   beside its environment effects, which dominate `v`;
#' * giving `tau_var` instead fixes the prior variance of the genotype effects,
#'   `N(tau_mean_i, tau_var)`; the augmenting sampler (`sampler = "augment"` in
#'   [fit_ammi()]), which cannot draw `sigma2_tau`, uses this prior with `tau_var = 6.25 * v`
#'   unless it is given, and GGE fits have no genotype effects;
#' * `delta_mean = 0`, `delta_var = 6.25 * v` for the environment effects (each effect on
#'   the free coordinates of a sum-to-zero parametrisation, the genotype effects as well);
#' * `lambda_mean = 0`, `lambda_var = 6.25 * v * I * J` for the sizes of the
#'   multiplicative terms (a term of size lambda adds lambda^2 / (I J) to the mean square
#'   of the cells), truncated to the ordered positive values;
#' * `nu = 3`, `s2 = v / 100`: a scaled inverse chi-square prior for every error
#'   variance. Its scale is small because the spread of a trial's response is mostly
#'   environment effect; a larger error variance is quickly taken over by the data;
#' * with cell effects (`cell_effects` in [fit_ammi()]), `r_ij ~ N(0, sigma2_r)`, the
#'   standard deviation of the cell effects has a half-t prior with `nu_r = 1` and
#'   `s2_r = v / 4`, for the same reason: the interaction beyond the terms is often near
#'   zero.
#'
#' @param mu_mean,mu_var Prior mean and variance of the grand mean.
#' @param tau_var Fixed prior variance of the genotype effects (instead of drawing it).
#' @param delta_var Prior variance of the environment effects.
#' @param lambda_mean,lambda_var Prior mean and variance of each term size.
#' @param nu Prior degrees of freedom of the error variance(s).
#' @param tau_mean Prior means of the genotype effects: one number, or one per genotype in
#'   the order of the genotype labels.
#' @param delta_mean Prior means of the environment effects: one number, or one per
#'   environment.
#' @param s2 Prior scale of the error variance: one number, or one per environment when
#'   `variance = "environment"`.
#' @param nu_tau,s2_tau Degrees of freedom and squared scale of the half-t prior of the
#'   standard deviation of random genotype effects.
#' @param nu_r,s2_r The same for the cell effects.
#' @param ... Not used: settings are given by their full names, and a misspelt or
#'   abbreviated one is reported as an error.
#' @return An object of class `korvane_priors`.
#' @references Gelman, A. (2006). Prior distributions for variance parameters in
#'   hierarchical models. *Bayesian Analysis* 1, 515-533.
#' @seealso [fit_ammi()], [stability_priors()]
#' @examples
#' ammi_priors()
#' ammi_priors(nu = 5, lambda_var = 100)
#' ammi_priors(tau_var = 10)   # a fixed prior variance of the genotype effects
#' @export
ammi_priors <- function(..., mu_mean = NULL, mu_var = NULL, tau_var = NULL, delta_var = NULL,
                        lambda_mean = NULL, lambda_var = NULL, nu = NULL, tau_mean = NULL,
                        delta_mean = NULL, s2 = NULL, nu_tau = NULL, s2_tau = NULL,
                        nu_r = NULL, s2_r = NULL) {
  if (!is.null(tau_var) && (!is.null(nu_tau) || !is.null(s2_tau))) {
    cli::cli_abort(c("Give either {.arg tau_var} or {.arg nu_tau} and {.arg s2_tau}.",
                     "i" = "{.arg tau_var} fixes the prior variance of the genotype effects; \
                            {.arg nu_tau} and {.arg s2_tau} set the prior of their variance \
                            when it is drawn."))
  }
  new_korvane_priors(list(...), environment(), "ammi")
}

#' Prior settings for stability fits
#'
#' Every argument left at `NULL` takes a weakly informative default that is scaled to the
#' trial when [fit_stability()] sees the data. With `v` the variance of the response over
#' all plots the defaults are `mu_var = g_var = h_var = 6.25 * v` (the grand mean is
#' centred at the mean response), `b_var = 1` (slopes 1 + b mostly between -1 and 3),
#' `nu = 3`, `s2 = v / 100` for the plot error variance (a small scale, as the response's
#' spread is mostly environment effect) and `nu_d = 3` for the variance(s) of the
#' deviations from the regression lines, with `s2_d` the trial's classical estimate of
#' that variance: the residual mean square of each genotype's cell means about its line
#' (its regression on the environment means, or its mean for Shukla's model), pooled over
#' the genotypes, less the plot error of a cell mean where cells have several plots (and
#' at least a tenth of it). Each genotype's deviation variance is then drawn towards the
#' trial's typical one. A share of `v` is no such scale: the deviations' variance ranges
#' from nothing to a tenth of `v` and more between public trials, and a fixed `v / 10`
#' kept it far above the plot error on trials whose cells scatter about their lines by
#' plot error alone, leaving the prediction intervals too wide (98 % of held-out cell
#' means inside 90 % intervals), while `v / 100` left them too narrow where deviations are
#' large (72-88 %; `validation/stability_coverage.R`, `validation/deviation_prior.R`).
#'
#' @param mu_var Prior variance of the grand mean around the mean response.
#' @param g_var,h_var Prior variances of the genotype and environment effects.
#' @param b_var Prior variance of the slope deviations b (slope 1 + b).
#' @param nu,s2 Prior degrees of freedom and scale of the plot error variance.
#' @param nu_d,s2_d Prior degrees of freedom and scale of each deviation variance.
#' @param ... Not used: settings are given by their full names, and a misspelt or
#'   abbreviated one is reported as an error.
#' @return An object of class `korvane_priors`.
#' @seealso [fit_stability()], [ammi_priors()]
#' @examples
#' stability_priors(b_var = 0.25)
#' @export
stability_priors <- function(..., mu_var = NULL, g_var = NULL, h_var = NULL, b_var = NULL,
                             nu = NULL, s2 = NULL, nu_d = NULL, s2_d = NULL) {
  new_korvane_priors(list(...), environment(), "stability")
}


# The settings a constructor was given, read from its frame by the names in prior_table.
new_korvane_priors <- function(extra, frame, family, call = parent.frame()) {
  keys <- names(prior_table[[family]])
  reject_unknown_keys(extra, keys, call = call)
  given <- mget(keys, envir = frame)
  given <- given[!vapply(given, is.null, logical(1))]
  for (key in names(given)) check_prior_value(key, given[[key]], family, call = call)
  structure(list(given = given, family = family), class = "korvane_priors")
}

reject_unknown_keys <- function(extra, keys, call = parent.frame()) {
  if (length(extra) == 0L) {
    return(invisible())
  }
  bad <- names(extra) %||% rep("", length(extra))
  bad[bad == ""] <- "(unnamed)"
  cli::cli_abort(c("Unknown prior setting{?s} {.val {bad}}.",
                   "i" = "The settings are {.val {keys}}."), call = call)
}

check_prior_value <- function(key, value, family, call = parent.frame()) {
  rule <- prior_table[[family]][[key]]$rule
  scalar <- rule %in% c("real", "positive")
  ok <- is.numeric(value) && length(value) >= 1L && !anyNA(value) && all(is.finite(value)) &&
    (!scalar || length(value) == 1L) &&
    (!rule %in% c("positive", "positive_vector") || all(value > 0))
  if (!ok) {
    what <- c(real = "one finite number", positive = "one finite positive number",
              real_vector = "finite numbers", positive_vector = "finite positive numbers")[[rule]]
    shown <- if (is.numeric(value) && length(value) > 0L) {
      paste0(": ", paste(format(utils::head(value, 3)), collapse = ", "))
    } else {
      ""
    }
    cli::cli_abort(c("Prior setting {.arg {key}} must be {what}.",
                     "x" = "You supplied {.obj_type_friendly {value}}{shown}."), call = call)
  }
  invisible(value)
}

# Accept a korvane_priors object of the right family or a plain named list of settings.
as_korvane_priors <- function(priors, family, call = parent.frame()) {
  fn_name <- family_info(family)$priors
  if (inherits(priors, "korvane_priors")) {
    if (!identical(priors$family, family)) {
      cli::cli_abort(c("{.arg priors} holds {priors$family} settings.",
                       "i" = "Build them with {.fn {fn_name}}."), call = call)
    }
    return(priors)
  }
  if (is.list(priors) && length(priors) && all(vapply(priors, inherits, logical(1),
                                                      "korvane_priors"))) {
    cli::cli_abort(c("{.arg priors} takes one {.fn {fn_name}} result, not a list of them.",
                     "i" = "Give every setting in one call, for example \\
                            {.code {fn_name}(nu = 5)}."), call = call)
  }
  if (is.list(priors) && (length(priors) == 0L || !is.null(names(priors)))) {
    return(do.call(fn_name, priors))
  }
  cli::cli_abort(c("{.arg priors} must be built by {.fn {fn_name}}.",
                   "x" = "You supplied {.obj_type_friendly {priors}}."), call = call)
}

response_variance <- function(data) {
  v <- if (length(data$y_obs) > 1L) stats::var(data$y_obs) else 0
  if (!is.finite(v) || v <= 0) v <- max(mean(data$y_obs)^2, 1) * 1e-2
  v
}

# The complete list of settings the fit's routine reads, in its key order: the user's
# values where given, else the defaults of prior_table scaled to the trial.
resolve_priors <- function(priors, fit, call = parent.frame()) {
  family <- fit_family(fit)
  given <- as_korvane_priors(priors, family, call = call)$given
  data <- fit$data
  scale <- list2env(list(v = response_variance(data), mean_y = mean(data$y_obs),
                         n_i = length(data$genotypes), n_j = length(data$environments)))
  # computed only where a default asks for it
  delayedAssign("dev_var", deviation_variance(data, isTRUE(model_info(fit$model)$slopes)),
                assign.env = scale)
  extents <- dim_extents(fit)
  settings <- prior_settings_in_use(fit)
  out <- lapply(names(settings), function(key) {
    setting <- settings[[key]]
    value <- given[[key]]
    if (!is.na(setting$per)) {
      value <- check_prior_length(key, value, c(1L, extents[[setting$per]]), setting$per, call)
    }
    value <- value %||% eval(setting$default, scale)
    if (setting$recycle) rep_len(value, extents[[setting$per]]) else value
  })
  stats::setNames(out, names(settings))
}

# The settings of the fit's family that its model uses (each setting's `when`).
prior_settings_in_use <- function(fit) {
  settings <- prior_table[[fit_family(fit)]]
  when <- vapply(settings, `[[`, character(1), "when")
  settings[is.na(when) | fit_properties(fit)[when] %in% TRUE]
}

# The classical estimate of the variance of the cells' deviations from their genotypes'
# lines (the stability models' sd2): each genotype's observed cell means regressed on the
# environment means (its mean alone without slopes), the residual sums of squares pooled
# over the genotypes, less the plot error of a cell mean where cells have several plots,
# and at least a tenth of that plot error. With one plot per cell the two cannot be told
# apart and the estimate holds both. A trial too thin for any line gives v / 10.
deviation_variance <- function(data, slopes) {
  n <- data$cell_n
  seen <- n > 0
  m <- ifelse(seen, data$cell_sum / pmax(n, 1), NA_real_)
  h <- colMeans(m, na.rm = TRUE)
  h <- h - mean(h, na.rm = TRUE)
  p <- if (slopes) 2L else 1L
  parts <- vapply(seq_len(nrow(m)), function(i) {
    ok <- seen[i, ] & is.finite(h)
    if (sum(ok) <= p) return(c(0, 0))
    x <- if (slopes) cbind(1, h[ok]) else matrix(1, sum(ok), 1L)
    c(sum(stats::lm.fit(x, m[i, ok])$residuals^2), sum(ok) - p)
  }, numeric(2))
  v <- response_variance(data)
  if (sum(parts[2L, ]) == 0) return(v / 10)
  deviation <- sum(parts[1L, ]) / sum(parts[2L, ])
  within_df <- sum(n[seen] - 1)
  if (within_df == 0) return(max(deviation, 1e-6 * v))
  # from each plot's distance to its cell mean: the cells' sums of squares less n times
  # their squared means lose every digit to an offset of the yields
  plot_dev <- data$y_obs - (data$cell_sum / pmax(n, 1))[data$y_cell + 1L]
  within <- sum(plot_dev^2) / within_df
  of_mean <- within / mean(n[seen])
  max(deviation - of_mean, of_mean / 10, 1e-6 * v)
}

check_prior_length <- function(key, value, lengths, per, call = parent.frame()) {
  if (is.null(value)) return(NULL)
  lengths <- unique(lengths)
  if (!length(value) %in% lengths) {
    wanted <- if (length(lengths) > 1L) paste(lengths, collapse = " or ") else lengths
    noun <- if (max(lengths) == 1L) "entry" else "entries"
    labels <- if (per == "genotype") "genotype" else "environment"
    hint <- if (length(lengths) > 1L) "Give one value per {labels} or a single value." else
      "Give a single value."
    cli::cli_abort(c("Prior setting {.arg {key}} must have {wanted} {noun}.",
                     "x" = "It has {length(value)}.", "i" = hint), call = call)
  }
  as.numeric(value)
}

#' @export
print.korvane_priors <- function(x, ...) {
  cli::cli_text("{.strong {family_info(x$family)$title} priors}")
  for (key in names(prior_table[[x$family]])) {
    value <- x$given[[key]]
    shown <- if (is.null(value)) "default, scaled to the data" else
      paste(format(value, digits = 4), collapse = " ")
    cat(sprintf("  %-12s %s\n", key, shown))
  }
  invisible(x)
}
