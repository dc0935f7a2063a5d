# Chains, cross-validation folds and calibration replications on a cluster's scheduler:
# batchtools' local backend runs every future as a batchtools job, as Slurm would, and the
# results must be those of the sequential plan. A worker that fails ends the run with an
# error that holds what was finished.

test_that("one job per chain, folds and calibration replications under batchtools match the sequential plan", {
  skip_if_not_installed("future.batchtools")
  withr::local_dir(withr::local_tempdir())
  # every chain one future (one job), warm-up and sampling together
  withr::local_options(korvane.chunk_size = Inf)
  d <- sim_fit_trial(n_gen = 5, n_env = 4, drop_plots = 3)
  run <- function() {
    fit <- fit_ammi(d, "yield", "gen", "env", n_terms = 1, chains = 2, iter = 60, warmup = 20,
                    thin = 2, seed = 4, progress = FALSE)
    list(fit = fit, cv = cv_check(fit, folds = 2))
  }
  rank_study <- function() {
    cal_study(cal_stab_variant("fw", 1), reps = 3, L = 9, thin = 2, burn = 10, seed = 5,
              streams = TRUE)
  }
  sequential <- withr::with_options(list(korvane.chunk_size = 7L), run())
  ranks <- rank_study()
  old <- future::plan(future.batchtools::batchtools_local)
  on.exit(future::plan(old), add = TRUE)
  cluster <- run()
  expect_identical(cluster$fit$draws, sequential$fit$draws)
  expect_identical(cluster$fit$ends$states, sequential$fit$ends$states)
  expect_identical(cluster$cv, sequential$cv)
  expect_identical(rank_study(), ranks)
})

test_that("a chain is one chunk with chunk_size = Inf, and bad chunk sizes are refused", {
  plan <- korvane:::plan_chunks(iter = 30L, warmup = 10L, thin = 4L, chunk_size = Inf)
  expect_identical(plan, data.frame(from = 1L, to = 27L, warm = FALSE))
  expect_identical(nrow(korvane:::plan_chunks(30L, 10L, 4L, Inf, first = 28L)), 0L)
  d <- sim_fit_trial(n_gen = 4, n_env = 3)
  stab <- function(...) fit_stability(d, "yield", "gen", "env", chains = 2, iter = 40,
                                      warmup = 10, thin = 3, seed = 2, progress = FALSE, ...)
  once <- withr::with_options(list(korvane.chunk_size = Inf), stab())
  expect_identical(once$draws, stab()$draws)
  withr::local_options(korvane.chunk_size = -Inf)
  expect_error(stab(), "korvane.chunk_size")
})

test_that("a failed worker ends the run with an error that holds the fit so far", {
  withr::local_options(korvane.chunk_size = 10)
  d <- sim_fit_trial(n_gen = 4, n_env = 3)
  stab <- function() fit_stability(d, "yield", "gen", "env", chains = 2, iter = 60,
                                   warmup = 20, seed = 8, progress = FALSE)
  full <- stab()
  counter <- new.env()
  counter$n <- 0L
  trace("run_chunk_task", where = asNamespace("korvane"), print = FALSE, tracer = bquote({
    assign("n", get("n", envir = .(counter)) + 1L, envir = .(counter))
    if (get("n", envir = .(counter)) > 7L) {
      stop(future::FutureError("the scheduler killed the job"))
    }
  }))
  err <- tryCatch(stab(), error = identity,
                  finally = untrace("run_chunk_task", where = asNamespace("korvane")))
  expect_s3_class(err, "korvane_error_worker")
  expect_match(conditionMessage(err), "failed after 30 of 60 iterations")
  expect_match(conditionMessage(err), "the scheduler killed the job")
  expect_true(err$fit$interrupted)
  expect_identical(length(err$fit$draws[[1]]$mu), 10L)
  expect_identical(extend_fit(err$fit, 0, progress = FALSE)$draws, full$draws)
})

test_that("the example Slurm template renders the job script batchtools submits", {
  skip_if_not_installed("brew")
  template <- system.file("templates", "slurm-korvane.tmpl", package = "korvane")
  expect_true(nzchar(template))
  render <- function(resources) {
    values <- list(job.name = "chain-1", log.file = "/logs/chain-1.log",
                   uri = "/reg/jobs/chain-1.rds", resources = resources)
    out <- utils::capture.output(brew::brew(template, envir = list2env(values)))
    out[nzchar(out) & !startsWith(out, "##")]
  }
  job <- render(list(walltime = 7200, memory = 8000, partition = "short"))
  expect_false(any(grepl("<%", job, fixed = TRUE)))
  expect_identical(job[1], "#!/bin/bash")
  expect_true(all(c("#SBATCH --job-name=chain-1", "#SBATCH --time=120", "#SBATCH --mem=8000",
                    "#SBATCH --partition=short") %in% job))
  expect_identical(utils::tail(job, 1), "Rscript -e 'batchtools::doJobCollection(\"/reg/jobs/chain-1.rds\")'")
  # every option comes before the first command, where Slurm reads them
  expect_lt(max(grep("^#SBATCH", job)), min(grep("^[^#]", job)))
  expect_true("#SBATCH --mem=4000" %in% render(list()))
})
