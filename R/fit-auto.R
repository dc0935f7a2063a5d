# Runs that end when the answer is ready (iter = "auto"). The chains run in stretches,
# each continuing the last (advance_fit()), and after every stretch the convergence
# diagnostics of every quantity the summary reports and of every cell mean are checked
# against the targets. While the chains have not mixed, the first half of the kept
# window is moved into the warm-up, as Stan users do by hand when they rerun with a
# longer warm-up; once they have, the window grows until the effective sample sizes are
# large enough. The result is the fit that one run with the final warm-up and length
# would have given.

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
#' @param max_iter Largest number of iterations per chain, warm-up included: the run
#'   never goes past it, and stops there with the targets missed if they are not met by
#'   then. It must exceed the warm-up (by default 1000 with `iter = "auto"`); a smaller
#'   one is refused before the run starts.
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

# The warm-up counts in max_iter: a run must have room for draws after it. Shortening the
# warm-up instead would change what the user asked for without a word.
check_auto_room <- function(warmup, control, call = parent.frame()) {
  if (control$max_iter > warmup) return(control)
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
  cat(sprintf("Run until R-hat <= %s, bulk ESS >= %s and tail ESS >= %s", format(x$rhat),
              format(x$ess_bulk), format(x$ess_tail)),
      sprintf("(at most %s iterations%s)\n", format(x$max_iter, big.mark = ","),
              if (is.finite(x$max_time)) sprintf(" and %s s", format(x$max_time)) else ""))
  invisible(x)
}

# Run the chains of a fit (fresh from start_chains(), or one with draws to continue) in
# stretches until the targets of run$auto are met or a limit is reached.
run_to_targets <- function(fit, run) {
  require_kept(fit, law_groups(fit, "means"),
               needs = "A run with iter = \"auto\", which checks every cell mean,")
  control <- run$auto
  started <- Sys.time()
  clock <- function() as.numeric(difftime(Sys.time(), started, units = "secs"))
  fresh <- is.null(fit$ends)
  if (fresh) {
    fit <- begin_chains(fit, run$pointwise)
    fit$iter <- fit$warmup
  }
  auto <- list(fit = fit, stretches = if (!fresh) list(first_stretch(fit)),
               warmup = fit$warmup, restarts = 0L, check = NULL, status = "interrupted",
               sampling = 0, iterations = 0, checking = 0)
  first <- control$batch %||% max(fit$warmup, 200L)
  # a continued fit is checked before it runs, unless it has too few draws
  next_iter <- if (fresh || length(fit$draws[[1L]]$mu) < 20L) {
    min(control$max_iter, max(fit$iter, fit$warmup + first))
  }
  if (!is.null(next_iter) && next_iter <= fit$ends$iteration) next_iter <- NULL
  body <- function(meter) {
    repeat {
      if (!is.null(next_iter)) {
        meter$total(meter$done() + run$chains * (next_iter - auto$fit$ends$iteration))
        auto <<- auto_stretch(auto, next_iter, meter)
        if (auto$fit$interrupted) {
          auto$status <<- "interrupted"
          return(invisible())
        }
      }
      checked <- Sys.time()
      auto$check <<- auto_check(auto$fit, control)
      auto$checking <<- as.numeric(difftime(Sys.time(), checked, units = "secs"))
      auto$status <<- auto_status(auto, control, clock())
      if (!is.na(auto$status)) break
      if (!auto$check$mixed && length(auto$stretches) >= 2L) auto <<- restart_window(auto)
      next_iter <- plan_stretch(auto, control, clock())
      if (next_iter <= auto$fit$iter) {
        auto$status <<- "time"
        break
      }
    }
    meter$finish()
  }
  interrupted <- function(e) {
    auto$status <<- "interrupted"
    cli::cli_warn(c("The automatic run was interrupted at iteration \\
                     {auto$fit$ends$iteration}.",
                    "i" = "The fit holds the draws made so far; {.fn extend_fit} continues \\
                           it."))
  }
  tryCatch(with_run_progress(run$progress, body), interrupt = interrupted,
           FutureInterruptError = interrupted)
  fit <- auto$fit
  fit$auto <- auto_record(auto, control, clock())
  # an interrupted fit whose draws already meet the targets is complete as it stands
  if (isTRUE(fit$interrupted) && fit$auto$status != "interrupted") {
    fit$iter <- fit$ends$iteration
  }
  fit$interrupted <- fit$auto$status == "interrupted"
  # a limit reached first is said at once, not only when the fit is printed or summarised
  if (!fit$interrupted) for (note in auto_notes(fit)) cli::cli_warn("{note}")
  validate_korvane_fit(fit)
}

# The draws a continued fit already holds, as the first stretch of its window.
first_stretch <- function(fit) {
  list(pointwise = fit$ends$pointwise, kept = length(fit$draws[[1L]]$mu),
       end = fit$ends$iteration)
}

# One more stretch, to iteration `iter`, timed.
auto_stretch <- function(auto, iter, meter) {
  before <- Sys.time()
  from <- auto$fit$ends$iteration
  kept <- length(auto$fit$draws[[1L]]$mu)
  fit <- advance_fit(auto$fit, iter, report = meter$add)
  stretch <- list(pointwise = attr(fit, "batch"), kept = length(fit$draws[[1L]]$mu) - kept,
                  end = fit$ends$iteration)
  attr(fit, "batch") <- NULL
  auto$fit <- fit
  auto$stretches <- c(auto$stretches, list(stretch))
  auto$sampling <- auto$sampling + as.numeric(difftime(Sys.time(), before, units = "secs"))
  auto$iterations <- auto$iterations + (fit$ends$iteration - from)
  auto
}

# NA while the run goes on, else why it stopped.
auto_status <- function(auto, control, elapsed) {
  if (auto$check$met) return("met")
  if (auto$fit$iter >= control$max_iter) return("iterations")
  if (elapsed >= control$max_time) return("time")
  NA_character_
}

# The convergence of every quantity the summary reports and of every cell mean, against
# the targets.
auto_check <- function(fit, control) {
  most <- max(500L, ceiling(4 * max(control$ess_bulk, control$ess_tail) / fit$chains))
  thinned <- thin_draws(fit, most)
  main <- convergence_diagnostics(unclass(main_draws(thinned)))
  cells <- cell_diagnostics(thinned)
  # the summary reads every draw: once the thinned draws meet the targets, its
  # parameters are checked on all of them
  if (meets_targets(rbind(main, cells), control) &&
      length(thinned$draws[[1L]]$mu) < length(fit$draws[[1L]]$mu)) {
    main <- convergence_diagnostics(unclass(main_draws(fit)))
  }
  diag <- rbind(main, cells)
  worst <- function(x, pick) {
    ok <- !is.na(x)
    if (!any(ok)) return(list(value = NA_real_, variable = NA_character_))
    k <- which(ok)[pick(x[ok])]
    list(value = x[k], variable = diag$variable[k])
  }
  rhat <- worst(diag$rhat, which.max)
  bulk <- worst(diag$ess_bulk, which.min)
  tail <- worst(diag$ess_tail, which.min)
  reached <- data.frame(
    criterion = c("R-hat", "bulk ESS", "tail ESS"),
    target = c(control$rhat, control$ess_bulk, control$ess_tail),
    value = c(rhat$value, bulk$value, tail$value),
    worst = c(rhat$variable, bulk$variable, tail$variable),
    stringsAsFactors = FALSE)
  reached$met <- c(isTRUE(rhat$value <= control$rhat), isTRUE(bulk$value >= control$ess_bulk),
                   isTRUE(tail$value >= control$ess_tail))
  ratio <- min(diag$ess_bulk / control$ess_bulk, diag$ess_tail / control$ess_tail,
               na.rm = TRUE)
  list(reached = reached, met = all(reached$met),
       n_quantities = nrow(main) + attr(cells, "n_quantities"),
       mixed = !isTRUE(rhat$value > control$mixed_rhat),
       ess_ratio = if (is.finite(ratio)) ratio else NA_real_)
}

meets_targets <- function(diag, control) {
  all(diag$rhat <= control$rhat, diag$ess_bulk >= control$ess_bulk,
      diag$ess_tail >= control$ess_tail, na.rm = TRUE)
}

# A fit with at most `most` evenly spaced draws per chain (the last among them): a check
# then costs the same however long the chains are, and thinning does not raise the
# effective sample size of positively correlated draws, so targets met by the thinned
# draws hold for all of them. Four times the targets' ESS in all chains leaves room to
# meet them.
thin_draws <- function(fit, most) {
  kept <- length(fit$draws[[1L]]$mu)
  if (kept <= most) return(fit)
  rows <- unique(round(seq(kept / most, kept, length.out = most)))
  fit$draws <- lapply(fit$draws, function(chain) lapply(chain, slice_draws, rows = rows))
  fit
}

# The diagnostics of the cell means that decide a check: those of the cells worst by each
# criterion (the first of equals), a block of cells at a time, and (attribute
# "n_quantities") how many cells were checked. The worst values, the targets met and the
# smallest ESS ratio are those of all cells, without holding all their draws at once.
cell_diagnostics <- function(fit) {
  n_cells <- length(fit$data$cell_n)
  worst <- lapply(cell_blocks(fit, seq_len(n_cells)), function(cells) {
    diag <- convergence_diagnostics(cell_mean_cube(fit, cells))
    picks <- c(which.max(diag$rhat), which.min(diag$ess_bulk), which.min(diag$ess_tail))
    diag[sort(unique(picks)), , drop = FALSE]
  })
  none <- data.frame(variable = character(0), rhat = numeric(0), ess_bulk = numeric(0),
                     ess_tail = numeric(0), stringsAsFactors = FALSE)
  out <- do.call(rbind, c(list(none), worst))
  structure(out, n_quantities = n_cells)
}

# Chosen cell means as an array [iteration, chain, cell].
cell_mean_cube <- function(fit, cells) {
  kept <- length(fit$draws[[1L]]$mu)
  n_i <- length(fit$data$genotypes)
  names <- sprintf("cell[%s,%s]", fit$data$genotypes[(cells - 1L) %% n_i + 1L],
                   fit$data$environments[(cells - 1L) %/% n_i + 1L])
  array(cell_draws(fit, cells), c(kept, fit$chains, length(cells)),
        dimnames = list(NULL, NULL, names))
}

# Move the first half of the kept stretches into the warm-up. The warm-up then ends
# where the next kept iteration of the thinned grid follows it.
restart_window <- function(auto) {
  stretches <- auto$stretches
  n_drop <- length(stretches) %/% 2L
  dropped <- sum(vapply(stretches[seq_len(n_drop)], `[[`, numeric(1), "kept"))
  fit <- auto$fit
  rows <- seq_len(length(fit$draws[[1L]]$mu))[-seq_len(dropped)]
  fit$draws <- lapply(fit$draws, function(chain) lapply(chain, slice_draws, rows = rows))
  fit$warmup <- as.integer(stretches[[n_drop]]$end + fit$thin - 1L)
  kept <- stretches[-seq_len(n_drop)]
  if (!is.null(fit$ends$pointwise)) {
    empty <- fit$ends$pointwise
    empty[c("lse", "lmean", "lm2", "n")] <- list(rep(-Inf, length(empty$lse)),
                                                 0 * empty$lmean, 0 * empty$lm2, 0L)
    fit$ends$pointwise <- Reduce(merge_pointwise, lapply(kept, `[[`, "pointwise"), empty)
    fit["pointwise"] <- list(convert_pointwise(fit$ends$pointwise, fit$units, "data"))
  }
  auto$fit <- fit
  auto$stretches <- kept
  auto$restarts <- auto$restarts + 1L
  auto
}

# The draws `rows` of one stored quantity.
slice_draws <- function(x, rows) {
  if (is.null(dim(x))) return(x[rows])
  d <- dim(x)
  array(matrix(x, d[1L])[rows, , drop = FALSE], c(length(rows), d[-1L]),
        dimnames = dimnames(x))
}

# The iteration the next stretch runs to: enough kept draws for the smallest effective
# sample size to reach its target at the rate seen so far, with some room, between half
# the kept window (so that the checks, whose cost grows with the window, stay few) and
# all of it, and no further than the limits allow. Only the time limit depends on the
# machine: without it, the same seed stops at the same iteration.
plan_stretch <- function(auto, control, elapsed) {
  fit <- auto$fit
  kept <- length(fit$draws[[1L]]$mu)
  ratio <- auto$check$ess_ratio
  wanted <- if (!auto$check$mixed || is.na(ratio) || ratio <= 0) kept else
    ceiling(kept * (1.1 / ratio - 1))
  per_iteration <- if (auto$iterations > 0) auto$sampling / auto$iterations else 0
  grow <- min(max(wanted, kept %/% 2L, 50L), max(kept, 50L))
  more <- grow * fit$thin
  if (is.finite(control$max_time) && per_iteration > 0) {
    left <- control$max_time - elapsed - auto$checking
    more <- min(more, floor(left / per_iteration))
  }
  more <- min(more, control$max_iter - fit$iter)
  fit$iter + max(0L, as.integer(more))
}

# What a run to targets reached, for the fit.
auto_record <- function(auto, control, elapsed) {
  list(targets = unclass(control), status = auto$status,
       reached = auto$check$reached, n_quantities = auto$check$n_quantities,
       warmup_start = auto$warmup, restarts = auto$restarts, elapsed = elapsed)
}

# Lines that describe how a run to targets ended, for print() and summary().
describe_auto <- function(fit) {
  a <- fit$auto
  if (is.null(a)) return(character(0))
  why <- switch(a$status,
    met = "targets met",
    time = sprintf("stopped at the time limit (%s s) before the targets were met",
                   format(a$targets$max_time)),
    iterations = sprintf("stopped at the iteration limit (%s) before the targets were met",
                         format(a$targets$max_iter, big.mark = ",")),
    interrupted = "interrupted before the targets were met")
  warm <- if (a$restarts > 0L) sprintf("; warm-up extended %d time%s from %d", a$restarts,
                                       if (a$restarts == 1L) "" else "s", a$warmup_start) else
    ""
  head <- sprintf("Run length: automatic, %s after %.1f s%s", why, a$elapsed, warm)
  r <- a$reached
  if (is.null(r)) return(head)
  shown <- ifelse(r$criterion == "R-hat", sprintf("%.3f", r$value),
                  sprintf("%.0f", r$value))
  sign <- ifelse(r$criterion == "R-hat", ifelse(r$met, "<=", ">"), ifelse(r$met, ">=", "<"))
  parts <- sprintf("%s %s %s %s%s", r$criterion, shown, sign,
                   vapply(r$target, format, character(1)),
                   ifelse(r$met, "", sprintf(" (missed: %s)", r$worst)))
  c(head, sprintf("      %s over %d quantities", paste(parts, collapse = ", "),
                  a$n_quantities))
}

# Notes for summary() on targets a run to targets missed.
auto_notes <- function(fit) {
  a <- fit$auto
  if (is.null(a) || a$status == "met" || is.null(a$reached)) return(character(0))
  missed <- a$reached[!a$reached$met, , drop = FALSE]
  if (nrow(missed) == 0L) return(character(0))
  sprintf("The automatic run ended (%s) with %s; continue it with extend_fit(fit, iter = \"auto\").",
          a$status, paste(sprintf("%s %s short of %s at %s", missed$criterion,
                                  ifelse(missed$criterion == "R-hat",
                                         sprintf("%.3f", missed$value),
                                         sprintf("%.0f", missed$value)),
                                  vapply(missed$target, format, character(1)), missed$worst),
                          collapse = "; "))
}
