# Running the chains. A run is cut into stretches ("chunks"); every chunk runs all chains
# through future.apply, each chain continuing from the state and the random-number stream
# its previous chunk ended with. The draws therefore do not depend on the chunking nor on
# the future plan, progress can be reported between chunks, and an interrupt keeps every
# chunk already finished.

engine_call <- function(job, state, n_iter, keep, pointwise) {
  switch(job$kind,
         ammi = ammi_call(job, state, n_iter, keep, pointwise),
         stability = stability_call(job, state, n_iter, keep, pointwise))
}

engine_parse <- function(job, raw) {
  switch(job$kind, ammi = ammi_parse(job, raw), stability = stability_parse(job, raw))
}

engine_state <- function(job, draws, row) {
  switch(job$kind,
         ammi = ammi_state(job, draws, row),
         stability = stability_state(job, draws, row))
}

# A function that puts the session's random-number state back as it is now. A fit draws
# only from its own streams, so the user's generator is left exactly as it was.
session_rng_restorer <- function() {
  global <- globalenv()
  had_seed <- exists(".Random.seed", envir = global, inherits = FALSE)
  old <- if (had_seed) get(".Random.seed", envir = global, inherits = FALSE)
  function() {
    if (had_seed) {
      assign(".Random.seed", old, envir = global)
    } else if (exists(".Random.seed", envir = global, inherits = FALSE)) {
      rm(".Random.seed", envir = global)
    }
  }
}

# Independent L'Ecuyer-CMRG streams derived from one seed.
chain_streams <- function(seed, n) {
  restore_rng <- session_rng_restorer()
  on.exit(restore_rng())
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  streams <- vector("list", n)
  s <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  for (k in seq_len(n)) {
    s <- parallel::nextRNGStream(s)
    streams[[k]] <- s
  }
  streams
}

# Evaluate `expr` with the generator set to `stream`.
with_stream <- function(stream, expr) {
  restore_rng <- session_rng_restorer()
  on.exit(restore_rng())
  assign(".Random.seed", stream, envir = globalenv())
  expr
}

# Iterations are numbered from 1; after the warm-up, the first of every `thin` iterations
# is kept. Iterations after the last kept one would change nothing and are not run.
kept_iterations <- function(iter, warmup, thin) {
  seq(warmup + 1L, iter, by = thin)
}

plan_chunks <- function(iter, warmup, thin, chunk_size) {
  kept <- kept_iterations(iter, warmup, thin)
  # positions step, 2 step, ... and n itself: the ends of stretches of at most `step`
  stretch_ends <- function(n, step) {
    if (n == 0L) integer(0) else unique(c(seq_len(n %/% step) * step, n))
  }
  warm_ends <- stretch_ends(warmup, chunk_size)
  sample_ends <- kept[stretch_ends(length(kept), max(1L, chunk_size %/% thin))]
  ends <- as.integer(c(warm_ends, sample_ends))
  data.frame(from = c(1L, utils::head(ends, -1L) + 1L), to = ends,
             warm = c(rep(TRUE, length(warm_ends)), rep(FALSE, length(sample_ends))))
}

# About ten chunks, but none so short that the calls cost more than the sampling, nor so
# long that progress stalls or a chunk's stores grow large.
default_chunk_size <- function(iter) {
  min(max(50L, as.integer(ceiling(iter / 10))), 1000L)
}

# One chunk of one chain, run where the future plan puts it. A warm-up chunk stores only
# its last iteration (the state handed on) and accumulates nothing; a sampling chunk ends
# on a kept iteration, so its last draw is the state handed on.
run_chunk_task <- function(chain, job, states, from, to, warm, warmup, thin) {
  iterations <- from:to
  keep <- if (warm) as.integer(iterations == to) else
    as.integer((iterations - warmup - 1L) %% thin == 0L)
  pointwise <- !warm && job$pointwise
  raw <- engine_call(job, states[[chain]], length(iterations), keep, pointwise)
  draws <- engine_parse(job, raw)
  n_kept <- length(draws$mu)
  list(
    draws = if (warm) NULL else draws,
    pointwise = if (pointwise) list(lse = as.vector(raw$lse), lmean = as.vector(raw$lmean),
                                    lm2 = as.vector(raw$lm2), n = n_kept),
    state = engine_state(job, draws, n_kept),
    seed = get(".Random.seed", envir = globalenv(), inherits = FALSE)
  )
}

# Merge two sets of per-observation accumulators over disjoint sets of draws exactly:
# log-sum-exp for the summed likelihoods, and Chan's pairwise update of Welford's mean
# and sum of squared deviations.
merge_pointwise <- function(a, b) {
  if (is.null(a) || a$n == 0L) return(b)
  if (is.null(b) || b$n == 0L) return(a)
  top <- pmax(a$lse, b$lse)
  n <- a$n + b$n
  shift <- b$lmean - a$lmean
  list(lse = top + log(exp(a$lse - top) + exp(b$lse - top)),
       lmean = a$lmean + shift * b$n / n,
       lm2 = a$lm2 + b$lm2 + shift^2 * a$n * b$n / n,
       n = n)
}

# Stack chunk draws of one chain along the draw dimension.
bind_chunks <- function(chunks, empty) {
  if (length(chunks) == 0L) return(empty)
  out <- chunks[[1L]]
  for (key in names(out)) {
    parts <- lapply(chunks, `[[`, key)
    if (is.null(dim(parts[[1L]]))) {
      out[[key]] <- unlist(parts, use.names = FALSE)
    } else {
      extent <- dim(parts[[1L]])[-1L]
      flat <- do.call(rbind, lapply(parts, function(p) {
        matrix(p, nrow = dim(p)[1L], ncol = prod(dim(p)[-1L]))
      }))
      out[[key]] <- array(flat, c(nrow(flat), extent), dimnames = dimnames(parts[[1L]]))
    }
  }
  out
}

#' Run every chain of a fit
#'
#' @param job The engine description (ammi_job() or stability_job()).
#' @param starts One routine starting state per chain.
#' @param streams One L'Ecuyer-CMRG seed per chain.
#' @param task The function that runs one chunk of one chain.
#' @return A list with the draws of every chain, the merged pointwise accumulators (or
#'   NULL), whether the run was interrupted and the last iteration completed.
#' @noRd
run_chains <- function(job, starts, streams, iter, warmup, thin, progress,
                       chunk_size = default_chunk_size(iter), task = run_chunk_task) {
  restore_rng <- session_rng_restorer()
  on.exit(restore_rng())
  chains <- length(starts)
  chunks <- plan_chunks(iter, warmup, thin, chunk_size)
  states <- starts
  collected <- rep(list(list()), chains)
  n_obs <- length(job$y_obs)
  pointwise <- if (job$pointwise) {
    list(lse = rep(-Inf, n_obs), lmean = numeric(n_obs), lm2 = numeric(n_obs), n = 0L)
  }
  completed <- 0L
  interrupted <- FALSE
  run_all <- function(report) {
    for (k in seq_len(nrow(chunks))) {
      chunk <- chunks[k, ]
      results <- future.apply::future_lapply(
        seq_len(chains), task, job = job, states = states, from = chunk$from,
        to = chunk$to, warm = chunk$warm, warmup = warmup, thin = thin,
        future.seed = streams, future.packages = "korvane")
      merged <- pointwise
      for (res in results) merged <- merge_pointwise(merged, res$pointwise)
      grown <- if (chunk$warm) collected else
        Map(function(done, res) c(done, list(res$draws)), collected, results)
      # Hand everything over at once, so that an interrupt leaves no chain ahead.
      states <<- lapply(results, `[[`, "state")
      streams <<- lapply(results, `[[`, "seed")
      collected <<- grown
      pointwise <<- merged
      completed <<- chunk$to
      report(chunk$to - chunk$from + 1L)
    }
  }
  tryCatch({
    if (progress) {
      progressr::with_progress({
        bar <- progressr::progressor(steps = max(chunks$to) * chains)
        run_all(function(n) bar(amount = n * chains))
      }, enable = TRUE)
    } else {
      run_all(function(n) NULL)
    }
  }, interrupt = function(e) {
    interrupted <<- TRUE
  })
  empty <- engine_parse(job, engine_call(job, starts[[1L]], 0L, integer(0), FALSE))
  list(draws = lapply(collected, bind_chunks, empty = empty), pointwise = pointwise,
       interrupted = interrupted, completed = completed)
}
