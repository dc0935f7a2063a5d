# The per-plot summaries of the log-likelihood that WAIC reads, formed after the run from
# the kept draws, against those the samplers accumulate at every kept iteration.

loglik_trial <- sim_fit_trial(n_gen = 6, n_env = 5, drop_plots = 3, drop_cells = 2)
# a far-off plot, whose log-likelihood differs by hundreds from draw to draw
loglik_trial$yield[7] <- loglik_trial$yield[7] + 25

loglik_cases <- list(
  augment_common = list(fun = fit_ammi, args = list(n_terms = 2, sampler = "augment")),
  augment_environment = list(fun = fit_ammi, args = list(n_terms = 1, sampler = "augment",
                                                         variance = "environment")),
  observed_common = list(fun = fit_ammi, args = list(n_terms = 2, cell_effects = FALSE)),
  observed_environment = list(fun = fit_ammi, args = list(n_terms = 2, model = "gge",
                                                          variance = "environment",
                                                          cell_effects = FALSE)),
  observed_no_terms = list(fun = fit_ammi, args = list(n_terms = 0, cell_effects = FALSE)),
  eberhart_russell = list(fun = fit_stability, args = list(model = "eberhart_russell")),
  shukla = list(fun = fit_stability, args = list(model = "shukla"))
)

loglik_fit <- function(case, iter = 120, ...) {
  do.call(case$fun, c(list(loglik_trial, "yield", "gen", "env", chains = 2, iter = iter,
                           warmup = 40, seed = 3, progress = FALSE), case$args, list(...)))
}

max_relative <- function(a, b) max(abs(a - b) / pmax(abs(b), .Machine$double.xmin))

expect_same_summaries <- function(post, acc, label) {
  expect_identical(post$n, acc$n, label = label)
  for (key in c("lse", "lmean", "lm2")) {
    expect_lt(max_relative(post[[key]], acc[[key]]), 1e-8, label = paste(label, key))
  }
}

test_that("summaries formed after the run equal the accumulated ones", {
  for (name in names(loglik_cases)) {
    accumulated <- loglik_fit(loglik_cases[[name]], pointwise = TRUE)
    default <- loglik_fit(loglik_cases[[name]])
    expect_null(default$ends$pointwise)
    expect_identical(default$draws, accumulated$draws, label = name)
    expect_same_summaries(default$pointwise, accumulated$pointwise, name)
    expect_identical(korvane:::pointwise_from_draws(accumulated), default$pointwise,
                     label = name)
    w <- waic(default)
    expect_lt(max_relative(w$estimates, waic(accumulated)$estimates), 1e-8, label = name)
    expect_lt(max_relative(w$pointwise, waic(accumulated)$pointwise), 1e-8, label = name)
    expect_true(all(is.finite(w$pointwise)), label = name)
    expect_identical(dic(default), dic(accumulated), label = name)
    if (startsWith(name, "observed")) expect_identical(default$sampler, "observed")
  }
  # the trial has empty cells and cells with a plot missing
  expect_true(any(default$data$cell_n == 0) && any(default$data$cell_n == 1))
})

test_that("they also equal the merged or restarted accumulators of continued runs", {
  for (name in c("observed_environment", "eberhart_russell")) {
    case <- loglik_cases[[name]]
    accumulated <- extend_fit(loglik_fit(case, 80, pointwise = TRUE), 60, progress = FALSE)
    default <- extend_fit(loglik_fit(case, 80), 60, progress = FALSE)
    expect_identical(default$draws, accumulated$draws, label = name)
    expect_same_summaries(default$pointwise, accumulated$pointwise, name)
    expect_identical(default$pointwise, loglik_fit(case, 140)$pointwise, label = name)
  }
  # an R-hat nobody reaches restarts the window at every check: the warm-up grows and the
  # accumulators are rebuilt from the stretches kept
  auto <- function(...) {
    fit_ammi(loglik_trial, "yield", "gen", "env", n_terms = 1, chains = 2, iter = "auto",
             warmup = 10, seed = 6, progress = FALSE, ...,
             auto = auto_control(rhat = 1 + 1e-9, mixed_rhat = 1 + 1e-9, max_iter = 300,
                                 batch = 40))
  }
  accumulated <- suppressWarnings(auto(pointwise = TRUE))
  default <- suppressWarnings(auto())
  expect_gt(default$auto$restarts, 0L)
  expect_identical(default$draws, accumulated$draws)
  expect_same_summaries(default$pointwise, accumulated$pointwise, "automatic run")
})

test_that("a fit with cell effects, which it does not store, has its sampler accumulate", {
  fit <- loglik_fit(list(fun = fit_ammi, args = list(n_terms = 1, cell_effects = TRUE)))
  expect_false(is.null(fit$ends$pointwise))
  expect_true(is.finite(waic(fit)$estimates["waic", "Estimate"]))
  fit$pointwise <- NULL
  expect_error(waic(fit), "cell effects")
})

test_that("WAIC needs the draws of the cell means, or the sampler's accumulators", {
  lean <- loglik_fit(loglik_cases$augment_common, keep = "terms")
  expect_null(lean$pointwise)
  err <- expect_error(waic(lean), class = "korvane_error_not_kept")
  expect_setequal(err$missing, c("effects", "scores"))
  expect_match(conditionMessage(err), "pointwise = TRUE")
  expect_error(loo(lean), class = "korvane_error_not_kept")
  accumulated <- loglik_fit(loglik_cases$augment_common, keep = "terms", pointwise = TRUE)
  expect_identical(waic(accumulated)$estimates,
                   waic(loglik_fit(loglik_cases$augment_common, pointwise = TRUE))$estimates)
  no_cells <- loglik_fit(loglik_cases$eberhart_russell, keep = c("effects", "regression"))
  expect_identical(expect_error(waic(no_cells), class = "korvane_error_not_kept")$missing,
                   "cells")
})

test_that("a large fit forms WAIC a block of draws at a time, within the block memory", {
  trial <- simulate_trial(400, 12, n_replicates = 2, n_terms = 1, seed = 2)
  fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 1, chains = 1,
                  iter = 600, warmup = 200, seed = 1, progress = FALSE, cell_effects = FALSE)
  whole <- fit$pointwise
  n_plots <- length(fit$data$y_obs)
  fit$pointwise <- NULL
  cells <- korvane:::plots_by_cell(fit$data)$cells + 1L
  each <- 3 * 8 * sum(lengths(korvane:::loglik_factors(fit, 1L, cells)))
  # blocks of 64 draws, the compiled passes' size: the same summaries to the last bit
  withr::with_options(list(korvane.block_bytes = 64 * each), {
    expect_identical(lengths(korvane:::loglik_blocks(fit, cells)), c(rep(64L, 6), 16L))
    expect_identical(korvane:::pointwise_from_draws(fit)[1:3], whole[1:3])
  })
  limit <- 2e5
  withr::local_options(korvane.block_bytes = limit)
  blocks <- korvane:::loglik_blocks(fit, cells)
  expect_true(all(lengths(blocks) * each <= limit))
  expect_identical(sort(unlist(blocks)), seq_len(400L))
  # what WAIC allocates: vectors of the plots and blocks of draws, where the
  # log-likelihoods of all draws would take 400 x 9600 x 8 bytes (31 MB)
  skip_if_not(capabilities("profmem"))
  log <- withr::local_tempfile()
  utils::Rprofmem(log, threshold = 1e4)
  w <- waic(fit)
  utils::Rprofmem(NULL)
  sizes <- as.numeric(sub(" *:.*", "", grep("^[0-9]+ *:", readLines(log), value = TRUE)))
  expect_gt(length(sizes), 0L)
  expect_lt(max(sizes), max(limit, 4 * 8 * n_plots) + 1000)
  fit$pointwise <- whole
  expect_lt(max_relative(w$pointwise, waic(fit)$pointwise), 1e-12)
})

test_that("the compiled fold refuses inputs of the wrong shape", {
  fit <- loglik_fit(loglik_cases$augment_common)
  plots <- korvane:::plots_by_cell(fit$data)
  factors <- korvane:::loglik_factors(fit, 1:3, plots$cells + 1L)
  z <- fit$data$y_obs[plots$order]
  start <- matrix(c(-Inf, 0, 0, 0), length(z), 4L, byrow = TRUE)
  fold <- function(draws = factors, cells = plots$cells, at = plots$at) {
    .Call(korvane:::`_korvane_kor_loglik_fold_cpp`, draws, cells, z, at, start, 0)
  }
  expect_identical(fold()$summaries,
                   korvane:::kor_loglik_fold(factors, plots$cells, z, plots$at, start, 0))
  cases <- list(
    list(modifyList(factors, list(variance = matrix(1, 3, 2))), "`variance`"),
    list(modifyList(factors, list(row_add = factors$row_add[1:2, ])), "`row_add`"),
    list(modifyList(factors, list(col_add = matrix(1L, 3, 5))), "`col_add` must be a double"),
    list(modifyList(factors, list(col_terms = factors$col_terms[, -1])), "`col_terms`"),
    list(modifyList(factors, list(cell_shift = matrix(0, 3, 2))), "`cell_shift`"))
  for (case in cases) expect_error(fold(case[[1]]), case[[2]], fixed = TRUE)
  expect_error(fold(cells = plots$cells + 100L), "`cells`")
  expect_error(fold(at = rev(plots$at)), "`obs_cell`")
})
