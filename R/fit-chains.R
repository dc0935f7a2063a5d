# Running the chains. A run is cut into stretches ("chunks"); every chunk runs all chains
# through future.apply, each chain continuing from the state and the random-number stream
# its previous chunk ended with. The draws therefore do not depend on the chunking nor on
# the future plan, progress can be reported between chunks, an interrupt keeps every
# chunk already finished, and a run can be continued later from the states and streams it
# ended with.

# Run the chains with the settings of a fit and report an interrupted run (a run whose
# worker failed is reported by the caller, which holds the fit).
sample_chains <- function(engine, job, starts, streams, run, first = 1L, ...) {
  n_new <- max(1L, run$iter - first + 1L)
  chunk_size <- read_chunk_size(getOption("korvane.chunk_size", default_chunk_size(n_new)))
  out <- run_chains(engine, job, starts, streams[seq_along(starts)], run$iter, run$warmup,
                    run$thin, run$progress, run$pointwise, chunk_size, first = first, ...)
  if (out$interrupted && is.null(out$failure)) {
    cli::cli_warn(c("Sampling was interrupted after {out$completed} of {run$iter} iterations.",
                    "i" = "The fit holds the draws made so far; {.fn extend_fit} continues \\
                           it."))
  }
  out
}

#' Run every chain of a fit
#'
#' @param engine The sampler (see new_engine()) and `job` its fixed inputs.
#' @param starts One routine starting state per chain.
#' @param streams One L'Ecuyer-CMRG seed per chain.
#' @param pointwise Accumulate the per-observation statistics of the kept draws.
#' @param first The first iteration to run: 1, or one after the iteration that `starts`
#'   and `streams` ended a previous run with, to continue it.
#' @param task The function that runs one chunk of one chain.
#' @param report NULL to show a progress bar of this run alone (when `progress`), or a
#'   function(steps) that a caller's bar advances by the iterations done (all chains).
#' @param kept The names of the quantities whose draws are kept (NULL: all of them); the
#'   others are dropped as each chunk returns.
#' @return A list with the draws of every chain, the merged pointwise accumulators (or
#'   NULL), whether the run was interrupted (by the user, or by a worker's failure, then
#'   in `failure`), the last iteration completed, and the state and the random-number
#'   stream every chain ended with.
#' @noRd
run_chains <- function(engine, job, starts, streams, iter, warmup, thin, progress = FALSE,
                       pointwise = FALSE, chunk_size = default_chunk_size(iter), first = 1L,
                       task = run_chunk_task, report = NULL, kept = NULL) {
  restore_rng <- session_rng_restorer()
  on.exit(restore_rng())
  empty <- engine$call(job, starts[[1L]], 0L, integer(0), FALSE)
  chunks <- plan_chunks(iter, warmup, thin, chunk_size, first)
  run <- list(states = starts, streams = streams, draws = rep(list(list()), length(starts)),
              pointwise = if (pointwise) pointwise_of(empty, 0L),
              completed = as.integer(first) - 1L)
  run_all <- function(report) {
    for (k in seq_len(nrow(chunks))) {
      # One assignment hands everything over at once, so that an interrupt leaves no
      # chain ahead.
      run <<- run_chunk(run, chunks[k, ], engine, job, warmup, thin, pointwise, task, kept)
      report((chunks$to[k] - chunks$from[k] + 1L) * length(starts))
    }
  }
  steps <- sum(chunks$to - chunks$from + 1L) * length(starts)
  stopped <- run_interruptible(run_all, progress, steps, report)
  empty_draws <- kept_draws(engine$parse(job, empty), kept)
  list(draws = lapply(run$draws, bind_chunks, empty = empty_draws), pointwise = run$pointwise,
       interrupted = !isFALSE(stopped), failure = if (inherits(stopped, "condition")) stopped,
       completed = run$completed, states = run$states, streams = run$streams)
}

# Every chain through one chunk; the run as it stands after it.
run_chunk <- function(run, chunk, engine, job, warmup, thin, pointwise, task, kept = NULL) {
  results <- chain_lapply(task, list(
    engine = engine, job = job, states = run$states, from = chunk$from, to = chunk$to,
    warm = chunk$warm, warmup = warmup, thin = thin, pointwise = pointwise, kept = kept),
    run$streams)
  merged <- run$pointwise
  for (res in results) merged <- merge_pointwise(merged, res$pointwise)
  draws <- if (chunk$warm) run$draws else
    Map(function(done, res) c(done, list(res$draws)), run$draws, results)
  list(states = lapply(results, `[[`, "state"), streams = lapply(results, `[[`, "seed"),
       draws = draws, pointwise = merged, completed = chunk$to)
}

# task(chain, <args>) for every chain, each from its own stream: through future.apply
# where the plan has several workers (cores, a cluster's scheduler), and in this process
# otherwise (the default sequential plan, or a fit run inside a worker, as a
# cross-validation's are). Both give the same draws. The task and its arguments are
# all a chunk needs, so future's search of them for globals is turned off: it walks the
# sampler's closures and the trial's data, about half a second per chunk on a trial of
# 200 x 100, as much as the sampler's own time in a short fold fit.
chain_lapply <- function(task, args, streams) {
  chains <- seq_along(streams)
  if (future::nbrOfWorkers() > 1L) {
    return(do.call(future.apply::future_lapply, c(list(chains, task), args, list(
      future.seed = streams, future.packages = "korvane", future.globals = FALSE))))
  }
  lapply(chains, function(k) with_stream(streams[[k]], do.call(task, c(list(k), args))))
}

# One chunk of one chain, run where the future plan puts it. A warm-up chunk stores only
# its last iteration (the state handed on) and accumulates nothing; a sampling chunk (which
# may begin in the warm-up) ends on a kept iteration, so its last draw is the state handed
# on: the state is taken before the draws not kept are dropped, on the worker, so that
# only the kept ones travel back.
run_chunk_task <- function(chain, engine, job, states, from, to, warm, warmup, thin,
                           pointwise, kept = NULL) {
  iterations <- from:to
  keep <- if (warm) as.integer(iterations == to) else
    as.integer(iterations > warmup & (iterations - warmup - 1L) %% thin == 0L)
  pointwise <- !warm && pointwise
  raw <- engine$call(job, states[[chain]], length(iterations), keep, pointwise)
  draws <- engine$parse(job, raw)
  n_kept <- length(draws$mu)
  list(
    draws = if (warm) NULL else kept_draws(draws, kept),
    pointwise = if (pointwise) pointwise_of(raw, n_kept),
    state = engine$state(job, draws, n_kept),
    seed = current_stream()
  )
}

# Run body(report) with a progress bar of `steps` steps when asked, or with the
# caller's `report`. FALSE when it ran to its end; TRUE when the user interrupted it (an
# interrupt reaches R as an interrupt condition, or from a future's worker as a
# FutureInterruptError); the condition when a future's worker failed (a cluster job
# killed or out of memory, a worker process lost: a FutureError), so that the chunks
# finished before are kept.
run_interruptible <- function(body, progress, steps, report = NULL) {
  tryCatch({
    if (!is.null(report)) body(report) else
      with_run_progress(progress, function(meter) {
        meter$total(steps)
        body(meter$add)
        meter$finish()
      })
    FALSE
  }, interrupt = function(e) TRUE, FutureInterruptError = function(e) TRUE,
  FutureError = function(e) e)
}

# Evaluate body(meter) with one progress bar (progressr) when `progress`: the meter counts
# iterations done over all chains and chunks against a total that may be revised as a
# run learns how long it must be (meter$total(n)), and shows the time left.
with_run_progress <- function(progress, body) {
  if (!progress) return(body(progress_meter(NULL)))
  # without handlers of the user's own, one that shows the time left
  handlers <- progressr::handlers()
  if (is.null(getOption("progressr.handlers"))) {
    handlers <- list(progressr::handler_cli(
      format = "{cli::pb_bar} {cli::pb_percent} {cli::pb_status}", clear = FALSE))
  }
  progressr::with_progress({
    body(progress_meter(progressr::progressor(steps = 1000L)))
  }, handlers = handlers, enable = TRUE)
}

# The bar moves in thousandths of the expected total and never back; the time left is
# the time so far scaled by the share still to run.
progress_meter <- function(bar) {
  started <- Sys.time()
  done <- 0
  expected <- 1
  shown <- 0L
  show <- function(final = FALSE) {
    if (is.null(bar)) return(invisible(NULL))
    if (final) return(bar(type = "finish"))
    # the bar ends only when the run says so: a revised total can move the end away
    at <- max(shown, min(990L, as.integer(1000 * done / expected)))
    elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
    left <- if (done > 0) elapsed * max(expected - done, 0) / done else NA
    note <- if (is.na(left)) "starting" else sprintf("about %s left", format_seconds(left))
    shown <<- at
    bar(step = at, message = note)
  }
  list(add = function(n) {
         done <<- done + n
         show()
       },
       total = function(n) {
         expected <<- max(n, done, 1)
         show()
       },
       done = function() done,
       finish = function() show(final = TRUE))
}

format_seconds <- function(s) {
  if (s < 90) return(sprintf("%.0f s", s))
  if (s < 5400) return(sprintf("%.0f min", s / 60))
  sprintf("%.1f h", s / 3600)
}

# Iterations are numbered from 1; after the warm-up, the first of every `thin` iterations
# is kept. Iterations after the last kept one would change nothing and are not run.
kept_iterations <- function(iter, warmup, thin) {
  seq(warmup + 1L, iter, by = thin)
}

# The chunks that run iterations `first` to the last kept one.
plan_chunks <- function(iter, warmup, thin, chunk_size, first = 1L) {
  kept <- kept_iterations(iter, warmup, thin)
  kept <- kept[kept >= first]
  if (is.infinite(chunk_size)) {
    # one chunk from `first` to the last kept iteration, through any warm-up left
    last <- utils::tail(as.integer(kept), 1L)
    return(data.frame(from = rep(as.integer(first), length(last)), to = last,
                      warm = rep(FALSE, length(last))))
  }
  # positions step, 2 step, ... and n itself: the ends of stretches of at most `step`
  stretch_ends <- function(n, step) {
    if (n <= 0L) integer(0) else unique(c(seq_len(n %/% step) * step, n))
  }
  warm_ends <- first - 1L + stretch_ends(warmup - first + 1L, chunk_size)
  sample_ends <- kept[stretch_ends(length(kept), max(1L, chunk_size %/% thin))]
  ends <- as.integer(c(warm_ends, sample_ends))
  from <- c(as.integer(first), utils::head(ends, -1L) + 1L)[seq_along(ends)]
  data.frame(from = from, to = ends,
             warm = c(rep(TRUE, length(warm_ends)), rep(FALSE, length(sample_ends))))
}

# options(korvane.chunk_size): a number of iterations, or Inf to run every chain as one
# future (one job of a cluster's scheduler), warm-up and sampling together.
read_chunk_size <- function(x) {
  if (identical(x, Inf)) return(Inf)
  check_count(x, "options(korvane.chunk_size)")
}

# About ten chunks, but none so short that the calls cost more than the sampling, nor so
# long that progress stalls or a chunk's stores grow large. Every chunk is a round of
# futures, about 0.1 s of overhead each on a multisession plan: on the soybean trial (4
# chains, 0.3 ms per iteration) chunks of 50 iterations would spend most of an automatic
# run's stretches in those rounds.
default_chunk_size <- function(iter) {
  min(max(200L, as.integer(ceiling(iter / 10))), 1000L)
}

# The per-observation accumulators of a routine's result, over its n kept draws.
pointwise_of <- function(raw, n) {
  list(lse = as.vector(raw$lse), lmean = as.vector(raw$lmean), lm2 = as.vector(raw$lm2),
       n = n)
}

# Merge two sets of per-observation accumulators over disjoint sets of draws exactly:
# log-sum-exp for the summed likelihoods, and Chan's pairwise update of Welford's mean
# and sum of squared deviations.
merge_pointwise <- function(a, b) {
  if (is.null(b) || b$n == 0L) return(a)
  if (is.null(a) || a$n == 0L) return(b)
  top <- pmax(a$lse, b$lse)
  n <- a$n + b$n
  shift <- b$lmean - a$lmean
  list(lse = top + log(exp(a$lse - top) + exp(b$lse - top)),
       lmean = a$lmean + shift * b$n / n,
       lm2 = a$lm2 + b$lm2 + shift^2 * a$n * b$n / n,
       n = n)
}

# The kept quantities of a chain's draws (NULL: all).
kept_draws <- function(draws, kept) {
  if (is.null(kept)) draws else draws[names(draws) %in% kept]
}

# Stack the chunk draws of one chain along the draw dimension.
bind_chunks <- function(chunks, empty) {
  if (length(chunks) == 0L) return(empty)
  out <- chunks[[1L]]
  for (key in names(out)) out[[key]] <- stack_along_draws(lapply(chunks, `[[`, key))
  out
}
