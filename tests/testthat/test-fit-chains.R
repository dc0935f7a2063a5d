# Engines set up by hand on a small unbalanced trial, so that a chunked run can be compared
# with one direct call of the routine from the same generator state.
chain_setup <- function(kind) {
  d <- sim_fit_trial(drop_plots = 3, drop_cells = 2)
  fit <- korvane:::new_korvane_fit(if (kind == "ammi") {
    list(model = "ammi", variance = "environment", n_terms = 2L)
  } else {
    list(model = "finlay_wilkinson")
  })
  fit$data <- korvane:::prepare_trial(d, "yield", "gen", "env")
  fit$data$n_rep <- 2L
  fit$priors <- korvane:::resolve_priors(list(), fit)
  fit$start <- korvane:::classical_start(fit)
  engine <- korvane:::fit_engine(fit)
  job <- engine$setup(fit)
  list(engine = engine, job = job, start = engine$start(fit$start, job))
}

test_that("a chunked run gives exactly the draws of one call with the same stream", {
  iter <- 23L; warmup <- 6L; thin <- 3L
  kept <- korvane:::kept_iterations(iter, warmup, thin)
  expect_identical(kept, c(7L, 10L, 13L, 16L, 19L, 22L))
  for (kind in c("ammi", "stability")) {
    s <- chain_setup(kind)
    streams <- korvane:::chain_streams(11, 1L)
    chunked <- korvane:::run_chains(s$engine, s$job, list(s$start), streams, iter, warmup,
                                    thin, progress = FALSE, pointwise = TRUE, chunk_size = 4L)
    n_iter <- max(kept)
    keep <- as.integer(seq_len(n_iter) %in% kept)
    raw <- korvane:::with_stream(streams[[1]], s$engine$call(s$job, s$start, n_iter, keep, TRUE))
    single <- s$engine$parse(s$job, raw)
    expect_identical(chunked$draws[[1]], single, label = kind)
    acc <- chunked$pointwise
    expect_identical(acc$n, length(kept))
    expect_equal(acc$lse, as.vector(raw$lse), tolerance = 1e-12)
    expect_equal(acc$lmean, as.vector(raw$lmean), tolerance = 1e-12)
    expect_equal(acc$lm2, as.vector(raw$lm2), tolerance = 1e-10)
  }
})

test_that("a run continued from the states and streams it ended with is one longer run", {
  s <- chain_setup("ammi")
  streams <- korvane:::chain_streams(4, 2L)
  run <- function(iter, starts, streams, first = 1L) {
    korvane:::run_chains(s$engine, s$job, starts, streams, iter, warmup = 5L, thin = 2L,
                         pointwise = TRUE, chunk_size = 3L, first = first)
  }
  whole <- run(25L, list(s$start, s$start), streams)
  head <- run(12L, list(s$start, s$start), streams)
  expect_identical(head$completed, 12L)
  tail <- run(25L, head$states, head$streams, first = head$completed + 1L)
  for (chain in 1:2) {
    joined <- korvane:::bind_chunks(list(head$draws[[chain]], tail$draws[[chain]]))
    expect_identical(joined, whole$draws[[chain]])
  }
  expect_identical(tail$streams, whole$streams)
  merged <- korvane:::merge_pointwise(head$pointwise, tail$pointwise)
  expect_equal(merged, whole$pointwise, tolerance = 1e-12)
  # a continuation that starts in the warm-up keeps its chunks within it
  plan <- korvane:::plan_chunks(30L, 10L, 4L, 6L, first = 5L)
  expect_identical(plan$to[plan$warm], c(10L))
  expect_identical(plan$from[1], 5L)
})

test_that("the accumulator merge equals one pass over all log-likelihoods", {
  set.seed(5)
  ll <- matrix(rnorm(3 * 7, -2, 3), 7, 3)
  acc <- function(rows) {
    x <- ll[rows, , drop = FALSE]
    list(lse = apply(x, 2, function(v) max(v) + log(sum(exp(v - max(v))))),
         lmean = colMeans(x), lm2 = colSums(sweep(x, 2, colMeans(x))^2), n = length(rows))
  }
  merged <- korvane:::merge_pointwise(korvane:::merge_pointwise(acc(1:2), acc(3:3)), acc(4:7))
  expect_equal(merged, acc(1:7), tolerance = 1e-12)
  expect_identical(korvane:::merge_pointwise(NULL, acc(1:2)), acc(1:2))
})

test_that("chunks split warm-up and thinned sampling without losing iterations", {
  plan <- korvane:::plan_chunks(iter = 30L, warmup = 10L, thin = 4L, chunk_size = 6L)
  expect_identical(plan$from[-1], plan$to[-nrow(plan)] + 1L)
  expect_identical(plan$to[plan$warm], c(6L, 10L))
  kept <- korvane:::kept_iterations(30L, 10L, 4L)
  expect_true(all(plan$to[!plan$warm] %in% kept))
  expect_identical(max(plan$to), max(kept))
  expect_identical(nrow(korvane:::plan_chunks(30L, 0L, 1L, 100L)), 1L)
})

test_that("results with a seed are the same sequentially and on two workers", {
  d <- sim_fit_trial(n_gen = 5, n_env = 3, drop_plots = 2)
  run <- function() {
    list(a = fit_ammi(d, "yield", "gen", "env", n_terms = 1, chains = 2, iter = 40,
                      warmup = 20, seed = 9, progress = FALSE),
         s = fit_stability(d, "yield", "gen", "env", chains = 2, iter = 40, warmup = 20,
                           seed = 9, progress = FALSE))
  }
  sequential <- run()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  parallel <- run()
  future::plan(old)
  expect_identical(parallel$a$draws, sequential$a$draws)
  expect_identical(parallel$s$draws, sequential$s$draws)
  expect_identical(parallel$s$pointwise, sequential$s$pointwise)
  # different chains really differ, and the same seed repeats
  expect_false(identical(sequential$s$draws[[1]]$mu, sequential$s$draws[[2]]$mu))
  expect_identical(run()$s$draws, sequential$s$draws)
})

test_that("an interrupt keeps the finished chunks and warns", {
  s <- chain_setup("stability")
  calls <- 0L
  task <- function(chain, ...) {
    calls <<- calls + 1L
    if (calls == 5L) {
      signalCondition(structure(class = c("interrupt", "condition"),
                                list(message = "", call = NULL)))
    }
    korvane:::run_chunk_task(chain, ...)
  }
  streams <- korvane:::chain_streams(3, 2L)
  out <- korvane:::run_chains(s$engine, s$job, list(s$start, s$start), streams, iter = 20L,
                              warmup = 4L, thin = 1L, progress = FALSE, pointwise = TRUE,
                              chunk_size = 4L, task = task)
  # chunks 1 (warm-up) and 2 finished for both chains; chunk 3 was cut in chain 1
  expect_true(out$interrupted)
  expect_identical(out$completed, 8L)
  expect_identical(lapply(out$draws, function(x) length(x$mu)), list(4L, 4L))
  expect_identical(out$pointwise$n, 8L)
  full <- korvane:::run_chains(s$engine, s$job, list(s$start, s$start), streams, iter = 20L,
                               warmup = 4L, thin = 1L, progress = FALSE, pointwise = TRUE,
                               chunk_size = 4L)
  expect_identical(out$draws[[2]]$g, full$draws[[2]]$g[1:4, ])

  calls <- 0L
  old <- options(korvane.chunk_size = 4L)
  on.exit(options(old), add = TRUE)
  run <- list(iter = 20L, warmup = 4L, thin = 1L, progress = FALSE, pointwise = TRUE)
  expect_warning(part <- korvane:::sample_chains(s$engine, s$job, list(s$start, s$start),
                                                 streams, run, task = task),
                 "interrupted after 8 of 20 iterations")
  expect_identical(part$draws, out$draws)
  # cut in the first chunk: no draws, but every quantity keeps its labelled shape
  calls <- 4L
  none <- suppressWarnings(korvane:::sample_chains(s$engine, s$job, list(s$start), streams,
                                                   run, task = task))
  expect_identical(dim(none$draws[[1]]$d), c(0L, 6L, 4L))
  expect_identical(colnames(none$draws[[1]]$g), paste0("G", 1:6))
  expect_identical(none$pointwise$n, 0L)
})

test_that("a seeded fit leaves the session's random numbers alone", {
  d <- sim_fit_trial(n_gen = 4, n_env = 3)
  set.seed(1)
  expected <- runif(2)
  set.seed(1)
  fit_stability(d, "yield", "gen", "env", chains = 2, iter = 10, warmup = 5, seed = 3,
                progress = FALSE)
  expect_identical(runif(2), expected)
})
