# The units the samplers work in. Every routine is run on the response centred at its mean
# and divided by its standard deviation, z = (y - centre) / scale, whatever the engine:
# within-cell sums of squares formed from yields of 1e9 lose every digit of their
# spread, and yields of 1e100 or 1e-100 push variances towards the ends of double
# precision. The priors follow the data (their defaults scale with it, and settings the
# user gives are in the data's units), so the posterior of the centred and scaled
# quantities does not depend on the offset or scale of the response, and mapping the
# draws back is exact.
#
# How each quantity follows the response is its `units` in variable_table (draws, starting
# values) and prior_table (prior settings):
#   location   x = centre + scale * x'   (the grand mean, a prior mean of it)
#   scale      x = scale * x'            (effects, term sizes, deviations)
#   variance   x = scale^2 * x'          (error and deviation variances, prior variances)
#   none       x = x'                    (scores, slope deviations, degrees of freedom)
#   deviance   x = x' + 2 L log(scale)   (L plots: each log-density shifts by -log(scale))

#' The centre and scale of a response
#'
#' Both are computed from y / max|y|, so that no square overflows or underflows for any
#' finite response. A constant response keeps a scale of a tenth of its size (at least
#' 0.1), as its prior defaults do.
#' @return A list with `centre`, `scale` and `n_obs`, the number of plots.
#' @noRd
response_units <- function(y, call = parent.frame()) {
  size <- max(abs(y))
  u <- if (size > 0) y / size else y
  centre <- mean(u) * size
  spread <- if (length(u) > 1L) stats::sd(u) * size else 0
  scale <- if (spread > 0) spread else max(abs(centre), 1) * 0.1
  # The variances in the data's units (the error variance, the priors' variances of
  # about I * J * scale^2) must be finite and normal numbers.
  if (!is.finite(scale) || scale > 1e150 || scale < 1e-150) {
    cli::cli_abort(c(
      "The response varies on a scale ({format(scale, digits = 3)}) that double precision \\
       cannot square.",
      "i" = "Rescale the response, for example divide it by {.val {10^round(log10(scale))}}, \\
             and scale the results back."), call = call)
  }
  list(centre = centre, scale = scale, n_obs = length(y))
}

# The units of a fit; a fit made without them ran on the response as it is.
fit_units <- function(fit) {
  fit$units %||% list(centre = 0, scale = 1, n_obs = length(fit$data$y_obs))
}

# Quantities of the given units from model units to data units (`to = "data"`) or back.
convert_units <- function(x, units, u, to = c("data", "model")) {
  to <- match.arg(to)
  s <- u$scale
  if (to == "data") {
    switch(units, location = u$centre + s * x, scale = s * x, variance = s^2 * x, none = x,
           deviance = x + 2 * u$n_obs * log(s))
  } else {
    switch(units, location = (x - u$centre) / s, scale = x / s, variance = x / s^2, none = x,
           deviance = x - 2 * u$n_obs * log(s))
  }
}

# Every quantity a list names that variable_table knows (draws of a chain, a starting
# state), converted; other elements are left as they are.
convert_quantities <- function(values, fit, to) {
  vars <- family_variables(fit)
  for (k in which(vars$variable %in% names(values))) {
    key <- vars$variable[k]
    if (!is.null(values[[key]])) {
      values[[key]] <- convert_units(values[[key]], vars$units[k], fit_units(fit), to)
    }
  }
  values
}

# Resolved prior settings, converted by their units in prior_table.
convert_priors <- function(priors, fit, to) {
  settings <- prior_table[[fit_family(fit)]]
  for (key in intersect(names(priors), names(settings))) {
    priors[[key]] <- convert_units(priors[[key]], settings[[key]]$units, fit_units(fit), to)
  }
  priors
}

# The per-plot log-likelihood accumulators: every log-density shifts by -log(scale), so
# their log-sum-exp and mean do too, and their spread does not.
convert_pointwise <- function(acc, u, to) {
  if (is.null(acc)) return(NULL)
  shift <- if (to == "data") -log(u$scale) else log(u$scale)
  acc$lse <- acc$lse + shift
  acc$lmean <- acc$lmean + shift
  acc
}

#' A fit as its routine sees it: the cell summaries formed from the centred and scaled
#' plots, and the priors, the classical start and the starting values in those units.
#' @noRd
in_model_units <- function(fit) {
  u <- fit_units(fit)
  data <- fit$data
  z <- (data$y_obs - u$centre) / u$scale
  at <- cell_coords(data$y_cell + 1L, length(data$genotypes))
  cells <- summarise_cells(z, at$gen, at$env, data$genotypes, data$environments)
  data[names(cells)] <- cells
  fit$data <- data
  if (!is.null(fit$priors)) fit$priors <- convert_priors(fit$priors, fit, "model")
  if (!is.null(fit$start)) fit$start <- convert_quantities(fit$start, fit, "model")
  fit$inits <- lapply(fit$inits, convert_quantities, fit = fit, to = "model")
  fit
}
