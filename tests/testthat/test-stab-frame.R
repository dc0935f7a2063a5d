# Inputs, stores and failures of the stability routine.

test_that("the result has eleven matrices of the right shapes", {
  tab <- small_trial(3, 4)
  cases <- list(
    list(kind = 1, n_iter = 3, keep = c(1L, 0L, 1L), rows = 2),
    list(kind = 2, n_iter = 0, keep = 1L, rows = 0),
    list(kind = 3, n_iter = -2, keep = integer(), rows = 0),
    list(kind = 3, n_iter = 3, keep = c(0L, 0L, 0L), rows = 0)
  )
  for (case in cases) {
    res <- run_stab(tab, case$kind, case$n_iter, keep = case$keep, pointwise = TRUE)
    expect_named(res, c("mu", "sigma2", "g", "h", "b", "sd2", "d", "deviance", "lse",
                        "lmean", "lm2"))
    k <- case$rows
    widths <- c(mu = 1, sigma2 = 1, g = 3, h = 4, b = 3, sd2 = if (case$kind == 1) 1 else 3,
                d = 12, deviance = 1)
    for (key in names(widths)) {
      expect_identical(dim(res[[key]]), as.integer(c(k, widths[[key]])), label = key)
      expect_type(res[[key]], "double")
    }
    if (k == 0) {
      l <- length(tab$y)
      expect_identical(res$lse, matrix(-Inf, l, 1))
      expect_identical(res$lmean, matrix(0, l, 1))
      expect_identical(res$lm2, matrix(0, l, 1))
    }
  }
  res <- run_stab(tab, 3, 2, pointwise = TRUE, y_obs = numeric(), y_cell = integer())
  expect_identical(dim(res$lse), c(0L, 1L))
})

test_that("a run without stored iterations still advances the generator", {
  tab <- small_trial()
  set.seed(1)
  run_stab(tab, 3, 2)
  after_full <- .Random.seed
  set.seed(1)
  res <- run_stab(tab, 3, 2, keep = c(0L, 0L))
  expect_identical(.Random.seed, after_full)
  set.seed(1)
  run_stab(tab, 3, 0)
  expect_identical(.Random.seed, {set.seed(1); .Random.seed})
})

test_that("only the first n_iter flags count, and missing flags warn and store nothing", {
  tab <- small_trial()
  set.seed(2)
  full <- run_stab(tab, 3, 4)
  after_full <- .Random.seed
  set.seed(2)
  res <- run_stab(tab, 3, 2, keep = rep(1L, 6))
  expect_identical(res$d, full$d[1:2, ])
  set.seed(2)
  out <- collect_warnings(run_stab(tab, 3, 4, keep = c(0L, 1L)))
  expect_identical(.Random.seed, after_full)
  expect_identical(out$value$mu, full$mu[2, , drop = FALSE])
  expect_identical(sort(out$warnings), rep(c(
    "subscript out of bounds (index 2 >= vector size 2)",
    "subscript out of bounds (index 3 >= vector size 2)"), each = 2))
})

test_that("keep flags that add up to a negative count are refused", {
  tab <- small_trial()
  for (keep in list(c(NA, 1L), c(1L, -2L))) {
    expect_error(run_stab(tab, 3, 2, keep = keep), "cannot be negative")
  }
  expect_error(run_stab(tab, 3, 3, keep = c(1L, -1L, 1L)), "index out of bounds")
})

test_that("negative, zero and NaN counts all mark an empty cell", {
  base <- small_trial(3, 4, empty = list(c(2, 3)))
  set.seed(4)
  ref <- run_stab(base, 3, 2, pointwise = TRUE)
  for (count in c(-1, NaN, 0)) {
    tab <- base
    tab$n[2, 3] <- count
    tab$sum[2, 3] <- 17
    tab$ss[2, 3] <- 123
    set.seed(4)
    expect_identical(run_stab(tab, 3, 2, pointwise = TRUE), ref, info = paste(count))
  }
})

test_that("y_cell entries are bounds-checked; a short y_cell warns and skips", {
  tab <- small_trial()
  n_obs <- length(tab$y)
  for (bad in c(-1L, 12L, NA)) {
    cell <- tab$cell
    cell[3] <- bad
    expect_error(run_stab(tab, 3, 1, pointwise = TRUE, y_cell = cell),
                 "Mat::operator(): index out of bounds", fixed = TRUE)
    expect_silent(run_stab(tab, 3, 1, pointwise = FALSE, y_cell = cell))
  }
  set.seed(8)
  full <- run_stab(tab, 3, 3, keep = c(1L, 0L, 1L), pointwise = TRUE)
  set.seed(8)
  out <- collect_warnings(run_stab(tab, 3, 3, keep = c(1L, 0L, 1L), pointwise = TRUE,
                                   y_cell = tab$cell[seq_len(n_obs - 2)]))
  msg <- sprintf("subscript out of bounds (index %d >= vector size %d)",
                 c(n_obs - 2, n_obs - 1), n_obs - 2)
  expect_identical(out$warnings, rep(msg, 2))
  short <- out$value
  kept <- seq_len(n_obs - 2)
  for (key in c("lse", "lmean", "lm2")) {
    expect_identical(short[[key]][kept, ], full[[key]][kept, ])
  }
  expect_identical(c(short$lse[-kept, ], short$lmean[-kept, ]), c(-Inf, -Inf, 0, 0))
  expect_identical(short$deviance, full$deviance)
})

test_that("settings are read strictly by key with the conversion messages", {
  tab <- small_trial()
  ini <- stab_inits(3, 4, 2)
  run <- function(priors = stab_priors(), inits = ini) {
    error_message(run_stab(tab, 2, 1, priors = priors, inits = inits))
  }
  no_b_var <- stab_priors()
  no_b_var$b_var <- NULL
  no_sd2 <- ini
  no_sd2$sd2 <- NULL
  cases <- list(
    list(run(priors = unname(stab_priors())), "Object was created without names."),
    list(run(inits = unname(ini)), "Object was created without names."),
    list(run(priors = no_b_var), "Index out of bounds: [index='b_var']."),
    list(run(inits = no_sd2), "Index out of bounds: [index='sd2']."),
    list(run(priors = stab_priors(nu = c(1, 2))), "Expecting a single value: [extent=2]."),
    list(run(inits = utils::modifyList(ini, list(mu = numeric()))),
         "Expecting a single value: [extent=0]."),
    list(run(priors = stab_priors(s2 = "a")),
         "Not compatible with requested type: [type=character; target=double]."),
    list(run(inits = utils::modifyList(ini, list(sd2 = c(1, 1)))),
         "Mat::operator(): index out of bounds"),
    list(run(inits = utils::modifyList(ini, list(sd2 = rep(1, 4)))),
         "copy into submatrix: incompatible matrix dimensions: 1x3 and 1x4")
  )
  for (case in cases) expect_identical(case[[1]], case[[2]])
  for (key in c("g", "h", "b")) {
    bad <- utils::modifyList(stab_inits(3, 4, 3), stats::setNames(list(c(0, 0)), key))
    expect_match(error_message(run_stab(tab, 3, 1, inits = bad)),
                 "^subtraction: incompatible matrix dimensions: 3x4 and [23]x[24]$")
  }
  empty <- matrix(0, 0, 4)
  expect_identical(
    error_message(korvane:::kor_stab(empty, empty, empty, 3L, stab_priors(), ini, 1L, 1L,
                                  numeric(), integer(), FALSE)),
    "Mat::operator(): index out of bounds")
  expect_identical(error_message(korvane:::kor_stab(tab$sum, tab$ss, tab$n[1:2, ], 3L,
                                                 stab_priors(), ini, 1L, 1L, numeric(),
                                                 integer(), FALSE)),
                   "Mat::operator(): index out of bounds")
})
