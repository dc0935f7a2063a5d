# WAIC from the per-plot summaries of the log-likelihood over the kept draws
# (draws-loglik.R).

#' @importFrom loo waic
#' @export
loo::waic

#' Widely applicable information criterion of a korvane fit
#'
#' Computed from per-plot summaries of the log-likelihood over all kept draws of all
#' chains: for plot a, lppd_a = log(mean over draws of the likelihood) and p_waic_a = the
#' variance over the draws of its log-likelihood; elpd_waic_a = lppd_a - p_waic_a.
#'
#' A fit forms these summaries once its run ends, from its kept draws: the cell means of a
#' block of draws at a time, the plots a tile at a time, so that no draws x plots values
#' are held; a block holds at most `options(korvane.block_bytes)` (256 MB by default) of
#' draws, and the results do not depend on it. This needs the draws the cell means are made
#' of (see `keep` in [fit_ammi()] and [fit_stability()]): without them `waic()` stops and
#' names the groups missing. A fit made with `pointwise = TRUE` accumulated the same
#' summaries (to rounding) in the sampler instead, whatever it kept.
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
  acc <- x$pointwise %||% pointwise_from_draws(x)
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
