# What the host sees of the compiled module: registration, argument conversion, errors.

test_that("exactly the five .Call routines are registered and lookup is static", {
  routines <- getDLLRegisteredRoutines("korvane")
  calls <- routines$.Call
  expect_setequal(names(calls), c("_korvane_kor_gibbs_cpp", "_korvane_kor_stab_cpp",
                                  "_korvane_kor_observed_cpp", "_korvane_kor_best_shares_cpp",
                                  "_korvane_kor_diagnostics_cpp"))
  expect_identical(calls[["_korvane_kor_best_shares_cpp"]]$numParameters, 4L)
  expect_identical(calls[["_korvane_kor_diagnostics_cpp"]]$numParameters, 2L)
  expect_identical(calls[["_korvane_kor_gibbs_cpp"]]$numParameters, 16L)
  expect_identical(calls[["_korvane_kor_stab_cpp"]]$numParameters, 11L)
  expect_identical(calls[["_korvane_kor_observed_cpp"]]$numParameters, 15L)
  for (table in c(".C", ".Fortran", ".External")) expect_length(routines[[table]], 0)
  dll <- getLoadedDLLs()[["korvane"]]
  expect_false(unclass(dll)[["dynamicLookup"]])
  expect_error(getNativeSymbolInfo("R_init_korvane", "korvane"))
})

test_that("arguments are converted with the host-object layer's messages", {
  tab <- small_trial()
  gibbs <- function(pos, value) {
    args <- list(tab$sum, tab$ss, tab$n, 2L, 1L, FALSE, FALSE, frame_priors(3, 4),
                 frame_inits(3, 4, 1), matrix(0, 0, 0), FALSE, 1L, 1L, tab$y, tab$cell, TRUE)
    args[pos] <- list(value)
    error_message(do.call(korvane:::kor_gibbs, args))
  }
  stab <- function(pos, value) {
    args <- list(tab$sum, tab$ss, tab$n, 3L, stab_priors(), stab_inits(3, 4, 3), 1L, 1L,
                 numeric(), integer(), FALSE)
    args[pos] <- list(value)
    error_message(do.call(korvane:::kor_stab, args))
  }
  cases <- list(
    list(gibbs(1, c(tab$sum)), "Not a matrix."),
    list(stab(3, c(tab$n)), "Not a matrix."),
    list(gibbs(4, c(2L, 2L)), "Expecting a single value: [extent=2]."),
    list(gibbs(16, c(TRUE, FALSE)), "Expecting a single value: [extent=2]."),
    list(stab(4, 3:4), "Expecting a single value: [extent=2]."),
    list(stab(11, logical()), "Expecting a single value: [extent=0]."),
    list(gibbs(13, c("1", "1")),
         "Not compatible with requested type: [type=character; target=integer]."),
    list(stab(8, "1"),
         "Not compatible with requested type: [type=character; target=integer]."),
    list(stab(10, "0"),
         "Not compatible with requested type: [type=character; target=integer]."),
    list(gibbs(10, 1:3), "Not a matrix.")
  )
  for (case in cases) expect_identical(case[[1]], case[[2]])
})

test_that("lists arrive through as.list and integer storage is coerced", {
  tab <- small_trial()
  set.seed(3)
  ref <- run_stab(tab, 1, 2)
  int_tab <- tab
  for (key in c("sum", "n")) int_tab[[key]] <- matrix(as.integer(round(tab[[key]])), 3, 4)
  # the sums of squares follow the rounded sums, keeping each cell's spread
  int_tab$ss <- tab$ss - tab$sum^2 / tab$n + int_tab$sum^2 / int_tab$n
  set.seed(3)
  ref_rounded <- run_stab(int_tab, 1, 2, keep = c(1, 1), inits = lapply(stab_inits(3, 4, 1), as.numeric))
  forms <- list(
    named_vector = list(tab = tab, priors = unlist(stab_priors()), expect = ref),
    data_frame = list(tab = tab, priors = as.data.frame(stab_priors()), expect = ref),
    integer_matrices = list(tab = int_tab, priors = stab_priors(), expect = ref_rounded)
  )
  for (form in names(forms)) {
    f <- forms[[form]]
    set.seed(3)
    expect_identical(run_stab(f$tab, 1, 2, priors = f$priors), f$expect, info = form)
  }
  int_tab$n <- int_tab$n * 1.0
  set.seed(3)
  expect_identical(run_stab(int_tab, 1L, 2L, keep = c(1, 1)), ref_rounded)
})

test_that("a failure inside a run is a classed host error after the draws made so far", {
  tab <- small_trial()
  set.seed(10)
  cnd <- tryCatch(run_stab(tab, 3, 1, priors = stab_priors(g_var = -1e-6)),
                  error = identity)
  after <- .Random.seed
  expect_identical(class(cnd), c("std::runtime_error", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(cnd), "chol(): decomposition failed")
  set.seed(10)
  rnorm(1)  # the mu draw is the only one before the factorisation of g
  expect_identical(after, .Random.seed)

  cnd <- tryCatch(run_augment_stats(tab, keep = c(1L, -1L, 1L), n_iter = 3L), error = identity)
  expect_identical(class(cnd), c("std::out_of_range", "C++Error", "error", "condition"))
  cnd <- tryCatch(run_augment_stats(tab, keep = c(.Machine$integer.max, 1L)), error = identity)
  expect_identical(class(cnd), c("Rcpp::exception", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(cnd), "[get] Integer overflow!")
})

test_that("flags that are NA and unknown model kinds are refused, naming the argument", {
  tab <- small_trial()
  gibbs <- function(pos, value) {
    args <- list(tab$sum, tab$ss, tab$n, 2L, 1L, FALSE, FALSE, frame_priors(3, 4),
                 frame_inits(3, 4, 1), matrix(0, 0, 0), FALSE, 1L, 1L, tab$y, tab$cell, TRUE)
    args[pos] <- list(value)
    error_message(do.call(korvane:::kor_gibbs, args))
  }
  flags <- c(hold_tau = 6, sigma2_by_col = 7, align_sign = 11, pointwise = 16)
  for (flag in names(flags)) {
    pos <- flags[[flag]]
    for (na in list(NA, NA_integer_, NA_real_)) {
      expect_identical(gibbs(pos, na), sprintf("`%s` is NA; it must be TRUE or FALSE", flag))
    }
  }
  expect_identical(error_message(run_stab(tab, 3, 1, pointwise = NA)),
                   "`pointwise` is NA; it must be TRUE or FALSE")
  for (kind in c(0L, 4L, 7L, -1L)) {
    expect_identical(error_message(run_stab(tab, kind, 1)), paste0(
      "`model_kind` is ", kind, "; the stability models are 1 (Finlay-Wilkinson), ",
      "2 (Shukla) and 3 (Eberhart-Russell)"))
  }
  no_kind <- error_message(run_stab(tab, NA_integer_, 1, inits = stab_inits(3, 4, 3)))
  expect_identical(no_kind, "`model_kind` is NA; it must be 1, 2 or 3")
  # A sum of squares below sum^2 / n belongs to no set of plots: refused by both routines
  # before anything runs, instead of a negative variance.
  bad <- tab
  bad$ss[2, 3] <- bad$sum[2, 3]^2 / bad$n[2, 3] - 0.5
  said <- "the sum of squares of cell (2, 3) is"
  expect_match(error_message(run_stab(bad, 3, 1)), said, fixed = TRUE)
  args <- list(bad$sum, bad$ss, bad$n, 2L, 1L, FALSE, FALSE, frame_priors(3, 4),
               frame_inits(3, 4, 1), matrix(0, 0, 0), FALSE, 1L, 1L, bad$y, bad$cell, TRUE)
  expect_match(error_message(do.call(korvane:::kor_gibbs, args)), said, fixed = TRUE)
  # Flags given as numbers other than NA keep their usual meaning.
  set.seed(1)
  a <- run_stab(tab, 3, 2, pointwise = 1)
  set.seed(1)
  expect_identical(a, run_stab(tab, 3, 2, pointwise = TRUE))
})

test_that("the interrupt checks of long loops leave the draws as they are", {
  # One empty cell of 70000 planned replicates: the completion step polls the host for an
  # interrupt while it draws them.
  set.seed(3)
  d <- noise_trial(2, 3, 2)
  d$n[1, 2] <- 0
  r <- 70000L
  d$sum <- d$sum * r / 2
  d$ss <- d$ss * r / 2
  d$n[d$n > 0] <- r
  pri <- routine_priors(2, 3)
  ini <- ammi_inits(2, 3, 0)
  set.seed(4)
  out <- run_augment(d, r, 0, pri, ini, 2)
  after <- .Random.seed
  set.seed(4)
  ref <- ref_chain(c(d, list(r = r, Q = 0, priors = pri, by_col = FALSE, hold_tau = FALSE,
                             align = FALSE, alpha_ref = matrix(0, 0, 0))), ini, 2)
  expect_identical(after, .Random.seed)
  for (k in 1:2) {
    st <- ref[[k]]
    expect_equal(out$scalar[k, ], c(st$mu, st$sigma2, st$tau, st$delta), tolerance = 1e-10)
  }
  # A long run (the iteration loop polls every 100 ms) equals the same chain run in two
  # calls, the second continuing from the state the first stored; rows are stored in
  # blocks, so the runs cross several block boundaries.
  tab <- small_trial(60, 30, 2, empty = list(c(1, 2), c(5, 7)))
  n <- 3002L
  keep <- rep(c(1L, 0L, 0L), length.out = n)
  set.seed(5)
  whole <- run_stab(tab, 3, n, keep = keep)
  set.seed(5)
  first <- run_stab(tab, 3, n / 2, keep = keep[seq_len(n / 2)])
  last <- nrow(first$mu)
  state <- list(mu = 0, sigma2 = first$sigma2[last, 1], g = first$g[last, ],
                h = first$h[last, ], b = first$b[last, ], sd2 = first$sd2[last, ])
  # The first half ends on a stored iteration, so `last` is its final state.
  expect_identical(keep[n / 2], 1L)
  second <- run_stab(tab, 3, n / 2, keep = keep[n / 2 + seq_len(n / 2)], inits = state)
  for (key in c("mu", "sigma2", "g", "h", "b", "sd2", "d", "deviance")) {
    expect_identical(whole[[key]], rbind(first[[key]], second[[key]]), label = key)
  }
  set.seed(5)
  ref <- ref_stab(tab, 3, 40)
  expect_equal(whole$d[1:14, ], do.call(rbind, lapply(ref[seq(1, 40, by = 3)], `[[`, "d")),
               tolerance = 1e-10)
})
