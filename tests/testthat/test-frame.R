# The augmenting sampler's frame: settings, keep flags, stores and the result list.

test_that("the result list has the stores' shapes for every option that changes them", {
  tab <- small_trial(3, 4, n_rep = 2)
  n_obs <- length(tab$y)
  cases <- list(
    list(name = "no iteration", n_iter = 0L, keep = c(1L, 1L), k = 2, w = 10, q = 1),
    list(name = "negative n_iter", n_iter = -1L, keep = c(1L, 0L, 1L), k = 2, w = 10, q = 1),
    list(name = "keep all zero", n_iter = 3L, keep = c(0L, 0L, 0L), k = 0, w = 10, q = 1),
    list(name = "flags past n_iter", n_iter = 2L, keep = rep(1L, 4), k = 4, w = 10, q = 1),
    list(name = "hold_tau", n_iter = 2L, hold_tau = TRUE, k = 2, w = 7, q = 1),
    list(name = "by column", n_iter = 2L, by_col = TRUE, k = 2, w = 13, q = 1),
    list(name = "Q = 0", n_iter = 2L, q = 0, k = 2, w = 9),
    list(name = "Q = 2", n_iter = 2L, q = 2, k = 2, w = 11),
    list(name = "L = 0", n_iter = 2L, q = 1, k = 2, w = 10, n_obs = 0)
  )
  for (case in cases) {
    hold_tau <- isTRUE(case$hold_tau)
    by_col <- isTRUE(case$by_col)
    l <- if (is.null(case$n_obs)) n_obs else case$n_obs
    keep <- if (is.null(case$keep)) rep(1L, case$n_iter) else case$keep
    res <- run_augment_stats(tab, n_terms = case$q, hold_tau = hold_tau, by_col = by_col,
                     n_iter = case$n_iter, keep = keep, y_obs = tab$y[seq_len(l)],
                     y_cell = tab$cell[seq_len(l)])
    info <- case$name
    expect_named(res, c("scalar", "alpha", "gamma", "deviance", "lse", "lmean", "lm2",
                        "accept"))
    expect_identical(dim(res$scalar), as.integer(c(case$k, case$w)), info = info)
    expect_identical(dim(res$alpha), as.integer(c(case$k, 3, case$q)), info = info)
    expect_identical(dim(res$gamma), as.integer(c(case$k, 4, case$q)), info = info)
    expect_identical(dim(res$deviance), as.integer(c(case$k, 1)), info = info)
    for (key in c("lse", "lmean", "lm2")) {
      expect_identical(dim(res[[key]]), c(as.integer(l), 1L), info = info)
    }
    expect_identical(res$accept, NA_real_)
    stored <- min(max(case$n_iter, 0), sum(keep[seq_len(max(case$n_iter, 0))] != 0))
    unstored <- setdiff(seq_len(case$k), seq_len(stored))
    expect_true(all(res$scalar[unstored, ] == 0) && all(res$alpha[unstored, , ] == 0) &&
                all(res$deviance[unstored] == 0), info = info)
    if (stored == 0) {
      expect_identical(res$lse, matrix(-Inf, l, 1), info = info)
      expect_identical(c(res$lmean, res$lm2), numeric(2 * l), info = info)
    }
  }
})

test_that("a single final flag stores the final state of the chain", {
  tab <- small_trial(3, 4, n_rep = 2, empty = list(c(2, 2)))
  set.seed(12)
  all_rows <- run_augment_stats(tab, n_terms = 2L, n_iter = 3L)
  set.seed(12)
  last <- run_augment_stats(tab, n_terms = 2L, n_iter = 3L, keep = c(0L, 0L, 1L))
  expect_identical(last$scalar, all_rows$scalar[3, , drop = FALSE])
  expect_identical(last$alpha, all_rows$alpha[3, , , drop = FALSE])
  expect_identical(last$deviance, all_rows$deviance[3, , drop = FALSE])
  expect_identical(last$lmean, last$lse)
  expect_identical(last$lm2, matrix(0, length(tab$y), 1))
})

test_that("a flag read past the end of keep warns and stores nothing", {
  tab <- small_trial()
  set.seed(13)
  full <- run_augment_stats(tab, n_iter = 3L)
  after_full <- .Random.seed
  set.seed(13)
  out <- collect_warnings(run_augment_stats(tab, n_iter = 3L, keep = 1L))
  res <- out$value
  expect_identical(out$warnings, c("subscript out of bounds (index 1 >= vector size 1)",
                           "subscript out of bounds (index 2 >= vector size 1)"))
  expect_identical(.Random.seed, after_full)
  expect_identical(res$scalar, full$scalar[1, , drop = FALSE])
})

test_that("settings and flags fail with the messages of their first failing read", {
  tab <- small_trial()
  pri <- frame_priors(3, 4)
  ini <- frame_inits(3, 4, 1)
  drop_key <- function(x, key) { x[[key]] <- NULL; x }
  run <- function(...) error_message(run_augment_stats(tab, ...))
  cases <- list(
    list(run(priors = unname(pri)), "Object was created without names."),
    list(run(inits = unname(ini)), "Object was created without names."),
    list(run(priors = drop_key(pri, "s2")), "Index out of bounds: [index='s2']."),
    list(run(inits = drop_key(ini, "gamma")), "Index out of bounds: [index='gamma']."),
    list(run(priors = utils::modifyList(pri, list(nu = c(1, 2)))),
         "Expecting a single value: [extent=2]."),
    list(run(inits = utils::modifyList(ini, list(alpha = c(ini$alpha)))), "Not a matrix."),
    list(run(priors = utils::modifyList(pri, list(lambda_var = "a"))),
         "Not compatible with requested type: [type=character; target=double]."),
    list(run(priors = utils::modifyList(pri, list(tau_mean = c(0, 0)))),
         "matrix multiplication: incompatible matrix dimensions: 2x3 and 2x1"),
    list(run(keep = c(.Machine$integer.max, 1L)), "[get] Integer overflow!"),
    list(run(keep = c(NA, 1L)),
         "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"),
    list(run(keep = c(1L, -1L, 1L), n_iter = 3L), "Mat::row(): index out of bounds"),
    list(error_message(korvane:::kor_gibbs(tab$sum, tab$ss, tab$n[, 1:3], 2L, 1L, FALSE, FALSE,
                                         pri, ini, matrix(0, 0, 0), FALSE, 1L, 1L,
                                         numeric(), numeric(), FALSE)),
         "Mat::operator(): index out of bounds")
  )
  for (case in cases) expect_identical(case[[1]], case[[2]])
  late <- list(
    run(by_col = TRUE, inits = frame_inits(3, 4, 1, sigma2 = c(1, 1))),
    run(n_terms = 2L, inits = frame_inits(3, 4, 2, lambda = 1)),
    run(y_cell = replace(tab$cell, 2, 12)),
    run(y_cell = tab$cell[-1])
  )
  # The update steps may meet a short sigma2 or lambda before the store does: the completion
  # step forms the interaction first, so a short lambda can fail there as a size mismatch.
  expect_match(late[[1]], "out of bounds", fixed = TRUE)
  expect_match(late[[2]], "out of bounds|incompatible matrix dimensions")
  for (msg in late[3:4]) expect_identical(msg, "Mat::operator(): index out of bounds")
  expect_no_error(run_augment_stats(tab, y_cell = replace(tab$cell, 2, 12), pointwise = FALSE))
  expect_no_error(run_augment_stats(tab, n_iter = 0L, inits = frame_inits(3, 4, 1, sigma2 = numeric())))
})

test_that("integer cell tables give the same run as their double copies", {
  tab <- small_trial(3, 4, n_rep = 2, empty = list(c(2, 2)))
  int_tab <- tab
  int_tab$n <- matrix(as.integer(tab$n), 3, 4)
  set.seed(14)
  a <- run_augment_stats(tab, n_iter = 2L)
  set.seed(14)
  expect_identical(run_augment_stats(int_tab, n_iter = 2L), a)
})

test_that("a keep warning turned into an error ends the run and leaves the generator in step", {
  tab <- small_trial()
  set.seed(5)
  expect_error(withr::with_options(list(warn = 2), run_augment_stats(tab, n_iter = 3L, keep = 1L)),
               "subscript out of bounds (index 1 >= vector size 1)", fixed = TRUE)
  after_error <- .Random.seed
  # The flag of the second iteration is read after its draws.
  set.seed(5)
  run_augment_stats(tab, n_iter = 2L, keep = c(1L, 0L))
  expect_identical(after_error, .Random.seed)
  # The random-number scope was closed: later runs still write the generator back.
  set.seed(5)
  seeded <- .Random.seed
  run_augment_stats(tab, n_iter = 1L, keep = 1L)
  expect_false(identical(seeded, .Random.seed))
})
