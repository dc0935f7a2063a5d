# The targets and limits of runs that end when the answer is ready (iter = "auto"; the
# run itself is fit-auto.R).

#' Targets and limits of a run that ends when the answer is ready
#'
#' With `iter = "auto"`, [fit_ammi()], [fit_stability()] and [extend_fit()] run the
#' chains in stretches and stop as soon as every quantity that [summary()] reports and
#' every cell mean has an R-hat of at most `rhat` and bulk and tail effective sample
#' sizes of at least `ess_bulk` and `ess_tail`, or when `max_time` or `max_iter` is
#' reached first. The fit records what was reached and what was not, and `print()` and
#' `summary()` say it; a run that ends at a limit with targets missed also warns at once,
#' naming the worst quantity of each missed target.
#'
#' The first stretch runs the fit's `warmup` and then `batch` iterations. After each
#' stretch: if the chains have not mixed (some R-hat above `mixed_rhat`), the first half
#' of the stretches kept so far is discarded and the warm-up extended to match; the next
#' stretch is long enough for the smallest effective sample size to reach its target at
#' the rate seen so far (at least half the kept window, at most doubling it) and short
#' enough to stay within `max_time` and `max_iter`. The draws are those of one run of the
#' final length with the final warm-up, and with a seed the run stops at the same
#' iteration every time, unless `max_time` stops it (which depends on the machine's
#' speed). Each check uses at most 500 evenly spaced draws per chain (more when the ESS
#' targets need them); once these meet the targets, the summary's parameters are checked
#' again on every draw, so that a run whose targets are met gives a summary without
#' convergence warnings (with the default targets and up to four chains).
#'
#' @param rhat Largest R-hat accepted (rank-normalised split R-hat).
#' @param ess_bulk,ess_tail Smallest bulk and tail effective sample sizes accepted.
#' @param max_time Seconds after which no further stretch is started (`Inf`: no limit).
#' @param max_iter Largest number of iterations per chain, warm-up included.
#' @param batch Iterations of the first stretch after the warm-up; `NULL` for the warm-up
#'   length, but at least 200.
#' @param mixed_rhat R-hat above which the chains count as not mixed and the warm-up is
#'   extended.
#' @return An object of class `korvane_auto_control`.
#' @seealso [fit_ammi()], [extend_fit()]
#' @examples
#' auto_control(ess_bulk = 1000, max_time = 30)
#' @export
auto_control <- function(rhat = 1.01, ess_bulk = 400, ess_tail = 400, max_time = Inf,
                         max_iter = 100000, batch = NULL, mixed_rhat = 1.05) {
  out <- list(rhat = check_number(rhat, "rhat", 1, open = "min"),
              ess_bulk = check_number(ess_bulk, "ess_bulk", 0),
              ess_tail = check_number(ess_tail, "ess_tail", 0),
              max_time = check_time(max_time),
              max_iter = check_count(max_iter, "max_iter", min = 2L),
              batch = if (!is.null(batch)) check_count(batch, "batch", min = 10L),
              mixed_rhat = check_number(mixed_rhat, "mixed_rhat", 1, open = "min"))
  if (out$mixed_rhat < out$rhat) {
    cli::cli_abort("{.arg mixed_rhat} ({out$mixed_rhat}) must be at least {.arg rhat} \\
                    ({out$rhat}).")
  }
  structure(out, class = "korvane_auto_control")
}

check_time <- function(x, call = parent.frame()) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x <= 0) {
    cli::cli_abort(c("{.arg max_time} must be a positive number of seconds, or {.code Inf}.",
                     "x" = "You supplied {shown_value(x)}."), call = call)
  }
  x
}

check_auto_control <- function(auto, call = parent.frame()) {
  if (is.null(auto)) return(auto_control())
  if (!inherits(auto, "korvane_auto_control")) {
    cli::cli_abort(c("{.arg auto} must be built by {.fn auto_control}.",
                     "x" = "You supplied {.obj_type_friendly {auto}}."), call = call)
  }
  auto
}

#' @export
print.korvane_auto_control <- function(x, ...) {
  cat(sprintf("Run until R-hat <= %s, bulk ESS >= %s and tail ESS >= %s", format(x$rhat),
              format(x$ess_bulk), format(x$ess_tail)),
      sprintf("(at most %s iterations%s)\n", format(x$max_iter, big.mark = ","),
              if (is.finite(x$max_time)) sprintf(" and %s s", format(x$max_time)) else ""))
  invisible(x)
}
