#' Continue the chains of a fit
#'
#' Runs every chain of a fit on from the iteration it ended with, from its state and its
#' own random-number stream, and adds the new draws (and their per-plot log-likelihood
#' summaries) to the fit. The result is the fit that one run of the combined length would
#' have given: `extend_fit(fit, m)` of a fit with `iter = n` has exactly the draws of the
#' same call with `iter = n + m` (same seed, same warm-up), whatever the future plan and
#' the chunk size of either run.
#'
#' The warm-up and the thinning stay those of the fit: with `thin = t` the kept
#' iterations go on every t-th iteration as before. A fit whose sampling was interrupted
#' holds the draws made up to its last finished stretch; `extend_fit()` runs the rest of
#' its iterations and then `iter` more, so that `extend_fit(fit, 0)` completes it as if it
#' had not been interrupted. With `iter = "auto"` the chains run on until the targets of
#' `auto` are met (see [auto_control()]).
#'
#' @param fit A fit from [fit_ammi()] or [fit_stability()].
#' @param iter The number of iterations to add to every chain (0 or more), or `"auto"`.
#' @param auto With `iter = "auto"`, the targets and limits from [auto_control()].
#' @param progress Show a progress bar.
#' @return The fit with the draws of every chain continued.
#' @seealso [fit_ammi()], [auto_control()]
#' @examples
#' set.seed(2)
#' trial <- expand.grid(site = paste0("S", 1:4), line = paste0("L", 1:4))
#' trial$yield <- 6 + rnorm(4)[trial$line] + rnorm(4, 0, 2)[trial$site] + rnorm(16, 0, 0.3)
#' fit <- fit_stability(trial, "yield", "line", "site", chains = 2, iter = 100,
#'                      warmup = 50, seed = 1, progress = FALSE)
#' longer <- extend_fit(fit, 100, progress = FALSE)
#' longer$iter
#' # the same draws as one run of 200 iterations
#' once <- fit_stability(trial, "yield", "line", "site", chains = 2, iter = 200,
#'                       warmup = 50, seed = 1, progress = FALSE)
#' identical(longer$draws, once$draws)
#' @export
extend_fit <- function(fit, iter, auto = auto_control(), progress = interactive()) {
  check_fit(fit)
  check_flag(progress, "progress")
  if (is.null(fit$ends$states) || is.null(fit$units)) {
    cli::cli_abort(c("{.arg fit} does not record where its chains ended.",
                     "i" = "Fit it again with this version of korvane."))
  }
  run <- list(chains = fit$chains, warmup = fit$warmup, thin = fit$thin,
              pointwise = !is.null(fit$ends$pointwise), progress = progress)
  if (identical(iter, "auto")) {
    run$auto <- check_auto_room(fit$warmup, check_auto_control(auto))
    return(settle_pointwise(run_to_targets(fit, run)))
  }
  iter <- check_count(iter, "iter", min = 0L)
  fit$auto <- NULL
  check_storage(fit, c(run[c("chains", "warmup", "thin")], list(iter = fit$iter + iter)))
  fit <- advance_fit(fit, fit$iter + iter, progress)
  attr(fit, "batch") <- NULL
  settle_pointwise(judge_fit(fit, check_auto_control(auto)))
}
