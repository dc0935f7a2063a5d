# Runs that end when the answer is ready (iter = "auto"). The chains run in stretches,
# each continuing the last (advance_fit()), and after every stretch the convergence
# diagnostics of every quantity the summary reports and of every cell mean are checked
# against the targets. While the chains have not mixed, the first half of the kept
# window is moved into the warm-up, as Stan users do by hand when they rerun with a
# longer warm-up; once they have, the window grows until the effective sample sizes are
# large enough. The result is the fit that one run with the final warm-up and length
# would have given.

# Run the chains of a fit (fresh from start_chains(), or one with draws to continue) in
# stretches until the targets of run$auto are met or a limit is reached. The run is a
# loop over the state of auto_start(), whose `step` names the next of auto_steps; each
# step returns the state it leaves, so that an interrupt keeps every step finished.
run_to_targets <- function(fit, run) {
  require_kept(fit, law_groups(fit, "means"),
               needs = "A run with iter = \"auto\", which checks every cell mean,")
  run$auto$max_iter <- auto_max_iter(fit, run)
  state <- auto_start(fit, run)
  state <- with_run_progress(run$progress, function(meter) {
    while (is.na(state$status)) {
      state <- tryCatch(auto_steps[[state$step]](state, run, meter),
                        interrupt = function(e) auto_interrupted(state),
                        FutureInterruptError = function(e) auto_interrupted(state))
    }
    if (state$status != "interrupted") meter$finish()
    state
  })
  auto_finish(state, run$auto)
}

# The state of a run to targets: the fit, the stretches of its kept window, what the run
# has spent, the last check, the next step and the iteration it runs to, and the status
# (NA while the run goes on, else why it stopped).
auto_start <- function(fit, run) {
  started <- Sys.time()
  fresh <- is.null(fit$ends)
  if (fresh) {
    fit <- begin_chains(fit, run$pointwise)
    fit$iter <- fit$warmup
  }
  first <- run$auto$batch %||% max(fit$warmup, 200L)
  # a continued fit is checked before it runs, unless it has too few draws
  run_first <- fresh || length(fit$draws[[1L]]$mu) < 20L
  next_iter <- min(run$auto$max_iter, max(fit$iter, fit$warmup + first))
  # a fit already at max_iter has nothing left to run
  run_first <- run_first && next_iter > fit$ends$iteration
  list(fit = fit, stretches = if (!fresh) list(first_stretch(fit)), warmup = fit$warmup,
       restarts = 0L, check = NULL, status = NA_character_, started = started,
       sampling = 0, iterations = 0, checking = 0, checks = 0L, screen = integer(0),
       step = if (run_first) "stretch" else "check",
       next_iter = if (run_first) next_iter)
}

# Seconds since the run started.
auto_elapsed <- function(state) {
  as.numeric(difftime(Sys.time(), state$started, units = "secs"))
}

# One more stretch, to state$next_iter, timed; then the check.
run_stretch <- function(state, run, meter) {
  meter$total(meter$done() + run$chains * (state$next_iter - state$fit$ends$iteration))
  before <- Sys.time()
  from <- state$fit$ends$iteration
  kept <- length(state$fit$draws[[1L]]$mu)
  fit <- advance_fit(state$fit, state$next_iter, report = meter$add)
  stretch <- list(pointwise = attr(fit, "batch"), kept = length(fit$draws[[1L]]$mu) - kept,
                  end = fit$ends$iteration)
  attr(fit, "batch") <- NULL
  state$fit <- fit
  state$stretches <- c(state$stretches, list(stretch))
  state$sampling <- state$sampling + as.numeric(difftime(Sys.time(), before, units = "secs"))
  state$iterations <- state$iterations + (fit$ends$iteration - from)
  if (fit$interrupted) state$status <- "interrupted"
  state$step <- "check"
  state
}

# The targets against the draws so far; the run stops when they are met or a limit is
# reached, else it plans the next stretch.
check_targets <- function(state, run, meter) {
  checked <- Sys.time()
  state$check <- check_convergence(state$fit, run$auto, state$screen)
  state$screen <- state$check$screen
  state$checking <- state$checking +
    as.numeric(difftime(Sys.time(), checked, units = "secs"))
  state$checks <- state$checks + 1L
  state$status <- auto_status(state, run$auto, auto_elapsed(state))
  state$step <- "plan"
  state
}

# While the chains have not mixed, the first half of the window goes into the warm-up, at
# most max_restarts times (a trial whose slowest quantities stay above mixed_rhat for long
# would otherwise never keep a window); then the next stretch, or the time limit when no
# iteration fits before it.
plan_next <- function(state, run, meter) {
  if (!state$check$mixed && length(state$stretches) >= 2L &&
      state$restarts < run$auto$max_restarts) {
    state <- restart_window(state)
  }
  state$next_iter <- plan_stretch(state, run$auto, auto_elapsed(state))
  if (state$next_iter <= state$fit$iter) state$status <- "time"
  state$step <- "stretch"
  state
}

auto_steps <- list(stretch = run_stretch, check = check_targets, plan = plan_next)

# An interrupt between or inside steps: the state of the last finished step, stopped.
auto_interrupted <- function(state) {
  cli::cli_warn(c("The automatic run was interrupted at iteration \
                   {state$fit$ends$iteration}.",
                  "i" = "The fit holds the draws made so far; {.fn extend_fit} continues \
                         it."))
  state$status <- "interrupted"
  state
}

# The fit a run to targets leaves, with what it reached.
auto_finish <- function(state, control) {
  fit <- state$fit
  fit$auto <- auto_record(state, control, auto_elapsed(state))
  fit$convergence <- convergence_record(state$check)
  # an interrupted fit whose draws already meet the targets is complete as it stands
  if (isTRUE(fit$interrupted) && fit$auto$status != "interrupted") {
    fit$iter <- fit$ends$iteration
  }
  fit$interrupted <- fit$auto$status == "interrupted"
  # a limit reached first is said at once, not only when the fit is printed or summarised
  if (!fit$interrupted) warn_unconverged_fit(fit)
  validate_korvane_fit(fit)
}

# The draws a continued fit already holds, as the first stretch of its window.
first_stretch <- function(fit) {
  list(pointwise = fit$ends$pointwise, kept = length(fit$draws[[1L]]$mu),
       end = fit$ends$iteration)
}

# Move the first half of the kept stretches into the warm-up. The warm-up then ends
# where the next kept iteration of the thinned grid follows it.
restart_window <- function(state) {
  stretches <- state$stretches
  n_drop <- length(stretches) %/% 2L
  dropped <- sum(vapply(stretches[seq_len(n_drop)], `[[`, numeric(1), "kept"))
  fit <- state$fit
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
  state$fit <- fit
  state$stretches <- kept
  state$restarts <- state$restarts + 1L
  state
}

# The iteration the next stretch runs to: enough kept draws for the smallest effective
# sample size to reach its target at the rate seen so far, with some room, between half
# the kept window (so that the checks, whose cost grows with the window, stay few) and
# all of it, and no further than the limits allow. Only the time limit depends on the
# machine: without it, the same seed stops at the same iteration.
plan_stretch <- function(state, control, elapsed) {
  fit <- state$fit
  kept <- length(fit$draws[[1L]]$mu)
  ratio <- state$check$ratio
  wanted <- if (!state$check$mixed || !is.finite(ratio) || ratio <= 0) kept else
    ceiling(kept * (1.1 / ratio - 1))
  per_iteration <- if (state$iterations > 0) state$sampling / state$iterations else 0
  grow <- min(max(wanted, kept %/% 2L, 50L), max(kept, 50L))
  more <- grow * fit$thin
  if (is.finite(control$max_time) && per_iteration > 0) {
    left <- control$max_time - elapsed - state$checking
    more <- min(more, floor(left / per_iteration))
  }
  more <- min(more, control$max_iter - fit$iter)
  fit$iter + max(0L, as.integer(more))
}

# How a run to targets went, for the fit: why it stopped, its warm-up extensions, and the
# seconds it spent sampling and checking.
auto_record <- function(state, control, elapsed) {
  list(targets = unclass(control), status = state$status, warmup_start = state$warmup,
       restarts = state$restarts, elapsed = elapsed, sampling = state$sampling,
       checking = state$checking, checks = state$checks)
}

# The longest run whose kept draws fit in options(korvane.max_draw_bytes), at most 100,000
# iterations, unless the targets name a limit. Where not even the first stretch fits, the
# run is left at 100,000 iterations for check_storage() to refuse.
auto_max_iter <- function(fit, run) {
  if (!is.null(run$auto$max_iter)) return(run$auto$max_iter)
  limit <- getOption("korvane.max_draw_bytes", 8e9)
  kept <- floor(limit / (8 * values_per_draw(fit) * run$chains))
  if (kept < (run$auto$batch %||% max(fit$warmup, 200L))) return(100000L)
  as.integer(min(100000, fit$warmup + kept * run$thin))
}

# NA while the run goes on, else why it stopped.
auto_status <- function(state, control, elapsed) {
  if (state$check$met) return("met")
  if (state$fit$iter >= control$max_iter) return("iterations")
  if (elapsed >= control$max_time) return("time")
  NA_character_
}
