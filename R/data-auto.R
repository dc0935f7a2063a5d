# The targets and limits of runs that end when the answer is ready (iter = "auto"; the
# run itself is fit-auto.R).

#' Targets and limits of a run that ends when the answer is ready
#'
#' With `iter = "auto"` (the default of [fit_ammi()]), [fit_ammi()], [fit_stability()] and
#' [extend_fit()] run the chains in stretches and stop as soon as every quantity that
#' [summary()] reports has an R-hat of at most `rhat` and bulk and tail effective sample
#' sizes of at least `ess_bulk` and `ess_tail`, and every cell mean an R-hat of at most
#' `cell_rhat` and bulk and tail effective sample sizes of at least `cell_ess`; or when
#' `max_time` or `max_iter` is reached first. The same targets judge every fit at its end,
#' whatever its length: a fit that misses them warns once (a condition of class
#' `korvane_warning_unconverged`), naming its worst quantities, and the decisions and
#' predictions made from it say so again. The fit records what was reached
#' (`fit$convergence`), and `print()` and `summary()` say it.
#'
#' The first stretch runs the fit's `warmup` and then `batch` iterations. After each
#' stretch: if the chains have not mixed (some R-hat above `mixed_rhat`), the first half
#' of the stretches kept so far is discarded and the warm-up extended to match, at most
#' `max_restarts` times; the next stretch is long enough for the smallest effective sample
#' size (and the largest R-hat) to reach its target at the rate seen so far (at least half
#' the kept window, at most doubling it) and short enough to stay within `max_time` and
#' `max_iter`. The draws are those of one run of the final length with the final warm-up,
#' and with a seed the run stops at the same iteration every time, unless `max_time` stops
#' it (which depends on the machine's speed).
#'
#' Each check reads at most 500 evenly spaced draws per chain (more when the ESS targets
#' need them; thinning never raises the ESS of positively correlated draws, so targets met
#' by them hold for all draws). The cell means are screened first: the cells worst at the
#' previous check and an evenly spaced sample of the others; only when these meet the
#' targets are all cells checked, a block at a time. Once the draws meet the targets, the
#' summary's parameters are checked again on every draw, so that a run whose targets are
#' met gives a summary without convergence warnings (with the default targets and up to
#' four chains).
#'
#' On a table of many cells the cell R-hat target asks for more than the cell ESS target:
#' with four chains, the largest R-hat of 20,000 independent normal quantities is about
#' 1.016 at an ESS of 1000 and 1.007 at 2000 each, so `cell_rhat = 1.01` needs about 1500
#' effective draws in the slowest cell of a large trial.
#'
#' @param rhat Largest R-hat accepted (rank-normalised split R-hat) for the parameters.
#' @param ess_bulk,ess_tail Smallest bulk and tail effective sample sizes accepted for the
#'   parameters.
#' @param cell_rhat,cell_ess Largest R-hat (`NULL`: `rhat`) and smallest bulk and tail
#'   effective sample sizes accepted for the cell means.
#' @param max_time Seconds after which no further stretch is started (`Inf`: no limit).
#'   Five minutes by default: the sparse trials of a breeding programme's size (800 x 100)
#'   converge within three on two cores (`bench/RESULTS.md`).
#' @param max_iter Largest number of iterations per chain, warm-up included: the run
#'   never goes past it, and stops there with the targets missed if they are not met by
#'   then. `NULL` for 100,000, or fewer where the kept draws would not fit in
#'   `options(korvane.max_draw_bytes)`. A number given must exceed the warm-up (by
#'   default 1000 with `iter = "auto"`); a smaller one is refused before the run starts.
#' @param batch Iterations of the first stretch after the warm-up; `NULL` for the warm-up
#'   length, but at least 200.
#' @param mixed_rhat R-hat above which the chains count as not mixed and the warm-up is
#'   extended.
#' @param max_restarts Largest number of times the warm-up is extended.
#' @return An object of class `korvane_auto_control`.
#' @seealso [fit_ammi()], [extend_fit()]
#' @examples
#' auto_control(ess_bulk = 1000, max_time = 30)
#' @export
auto_control <- function(rhat = 1.01, ess_bulk = 400, ess_tail = 400, cell_rhat = NULL,
                         cell_ess = 100, max_time = 300, max_iter = NULL, batch = NULL,
                         mixed_rhat = 1.05, max_restarts = 3) {
  out <- list(rhat = check_number(rhat, "rhat", 1, open = "min"),
              ess_bulk = check_number(ess_bulk, "ess_bulk", 0),
              ess_tail = check_number(ess_tail, "ess_tail", 0),
              cell_rhat = check_number(cell_rhat %||% rhat, "cell_rhat", 1, open = "min"),
              cell_ess = check_number(cell_ess, "cell_ess", 0),
              max_time = check_time(max_time),
              max_iter = if (!is.null(max_iter)) check_count(max_iter, "max_iter", min = 2L),
              batch = if (!is.null(batch)) check_count(batch, "batch", min = 10L),
              mixed_rhat = check_number(mixed_rhat, "mixed_rhat", 1, open = "min"),
              max_restarts = check_count(max_restarts, "max_restarts", min = 0L))
  if (out$mixed_rhat < max(out$rhat, out$cell_rhat)) {
    cli::cli_abort("{.arg mixed_rhat} ({out$mixed_rhat}) must be at least {.arg rhat} and \\
                    {.arg cell_rhat} ({max(out$rhat, out$cell_rhat)}).")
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

# The warm-up counts in max_iter: a run must have room for draws after it. Shortening the
# warm-up instead would change what the user asked for without a word.
check_auto_room <- function(warmup, control, call = parent.frame()) {
  if (is.null(control$max_iter) || control$max_iter > warmup) return(control)
  cli::cli_abort(c(
    "{.code auto_control(max_iter = {control$max_iter})} leaves no iterations after the \\
     warm-up of {warmup}: {.arg max_iter} counts the warm-up.",
    "i" = "Raise {.arg max_iter} above {warmup}, or give a shorter {.arg warmup} (for \\
           example {.code warmup = {max(1L, control$max_iter %/% 2L)}})."), call = call)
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
  cat(sprintf(paste("Run until R-hat <= %s, bulk and tail ESS >= %s / %s (cell means:",
                    "R-hat <= %s, ESS >= %s)"), format(x$rhat), format(x$ess_bulk), format(x$ess_tail), format(x$cell_rhat),
              format(x$cell_ess)),
      sprintf("(at most %s iterations%s)\n",
              if (is.null(x$max_iter)) "100,000" else format(x$max_iter, big.mark = ","),
              if (is.finite(x$max_time)) sprintf(" and %s s", format(x$max_time)) else ""))
  invisible(x)
}
