# WAIC from the sampler's own per-plot log-likelihood accumulators, merged exactly over
# chunks and chains.

#' @importFrom loo waic
#' @export
loo::waic

#' Widely applicable information criterion of a korvane fit
#'
#' Computed from the per-plot summaries of the log-likelihood that the sampler
#' accumulates over all kept draws of all chains (fit with `pointwise = TRUE`): for plot
#' a, lppd_a = log(mean over draws of the likelihood) and p_waic_a = the variance over the
#' draws of its log-likelihood; elpd_waic_a = lppd_a - p_waic_a.
#'
#' @param x A fit from [fit_ammi()] or [fit_stability()].
#' @param ... Not used.
#' @return An object of class `c("waic", "loo")` with the `estimates` (rows `elpd_waic`,
#'   `p_waic`, `waic`; columns `Estimate`, `SE`) and `pointwise` matrices of the loo
#'   package, usable with [loo::loo_compare()].
#' @examples
#' set.seed(2)
#' trial <- expand.grid(site = paste0("S", 1:4), line = paste0("L", 1:4))
#' trial$yield <- 6 + rnorm(4)[trial$line] + rnorm(4, 0, 2)[trial$site] + rnorm(16, 0, 0.3)
#' er <- fit_stability(trial, "yield", "line", "site", chains = 2, iter = 100,
#'                     warmup = 50, seed = 1)
#' sh <- fit_stability(trial, "yield", "line", "site", model = "shukla", chains = 2,
#'                     iter = 100, warmup = 50, seed = 1)
#' loo::loo_compare(waic(er), waic(sh))
#' @method waic korvane_fit
#' @export
waic.korvane_fit <- function(x, ...) {
  check_draws(x, "x")
  acc <- x$pointwise
  if (is.null(acc)) {
    cli::cli_abort(c("{.arg x} was fitted with {.code pointwise = FALSE}.",
                     "i" = "Refit with {.code pointwise = TRUE} to compute WAIC."))
  }
  n_s <- acc$n
  if (n_s < 2L) {
    cli::cli_abort("WAIC needs at least two kept draws; {.arg x} has {n_s}.")
  }
  lppd <- acc$lse - log(n_s)
  p_waic <- acc$lm2 / (n_s - 1)
  elpd <- lppd - p_waic
  pointwise <- cbind(elpd_waic = elpd, p_waic = p_waic, waic = -2 * elpd)
  n_obs <- nrow(pointwise)
  total <- colSums(pointwise)
  se <- sqrt(n_obs * apply(pointwise, 2L, stats::var))
  estimates <- cbind(Estimate = total, SE = se)
  rownames(estimates) <- colnames(pointwise)
  out <- list(estimates = estimates, pointwise = pointwise)
  out[c("elpd_waic", "p_waic", "waic")] <- as.list(total)
  out[c("se_elpd_waic", "se_p_waic", "se_waic")] <- as.list(se)
  structure(out, dims = c(n_s, n_obs), class = c("waic", "loo"))
}
