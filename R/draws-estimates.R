# The generics of base R's model fits, on the posterior: point estimates of the
# parameters, residuals of the plots and the number of plots.

#' Posterior means, residuals and the number of plots of a korvane fit
#'
#' `coef()` gives the posterior mean of every stored parameter, named as in
#' [as_draws_array()][korvane_draws] (`mu`, `sigma2`, `tau[G1]`, `alpha[G1,PC1]`, ...;
#' the deviance is not a parameter and is left out). `residuals()` gives each plot's
#' response minus the posterior mean of its cell's mean (see [fitted.korvane_fit()]), for
#' the plots with a response, in the order of the data. `nobs()` is the number of those
#' plots.
#'
#' @param object A fit from [fit_ammi()] or [fit_stability()].
#' @param ... Not used.
#' @return `coef()`: a named numeric vector. `residuals()`: a numeric vector, one entry
#'   per plot with a response. `nobs()`: an integer.
#' @examples
#' set.seed(2)
#' trial <- expand.grid(site = paste0("S", 1:4), line = paste0("L", 1:4))
#' trial$yield <- 6 + rnorm(4)[trial$line] + rnorm(4, 0, 2)[trial$site] + rnorm(16, 0, 0.3)
#' fit <- fit_stability(trial, "yield", "line", "site", chains = 2, iter = 100,
#'                      warmup = 50, seed = 1, progress = FALSE)
#' head(coef(fit))
#' summary(residuals(fit))
#' nobs(fit)
#' @name korvane_estimates
NULL

#' @rdname korvane_estimates
#' @export
coef.korvane_fit <- function(object, ...) {
  check_draws(object, "object")
  cube <- draws_cube(object, setdiff(export_keys(object), "deviance"))
  stats::setNames(colMeans(matrix(cube, ncol = dim(cube)[3L])), dimnames(cube)$variable)
}

#' @rdname korvane_estimates
#' @export
residuals.korvane_fit <- function(object, ...) {
  check_draws(object, "object")
  data <- object$data
  data$y_obs - as.vector(fitted.korvane_fit(object))[data$y_cell + 1L]
}

#' @rdname korvane_estimates
#' @importFrom stats nobs
#' @export
nobs.korvane_fit <- function(object, ...) {
  length(object$data$y_obs)
}
