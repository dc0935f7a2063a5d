# What the host sees of the compiled module: registration, argument conversion, errors.

test_that("exactly the two .Call routines are registered and lookup is static", {
  routines <- getDLLRegisteredRoutines("korvane")
  calls <- routines$.Call
  expect_setequal(names(calls), c("_korvane_kor_gibbs_cpp", "_korvane_kor_stab_cpp"))
  expect_identical(calls[["_korvane_kor_gibbs_cpp"]]$numParameters, 16L)
  expect_identical(calls[["_korvane_kor_stab_cpp"]]$numParameters, 11L)
  for (table in c(".C", ".Fortran", ".External")) expect_length(routines[[table]], 0)
  dll <- getLoadedDLLs()[["korvane"]]
  expect_false(unclass(dll)[["dynamicLookup"]])
  expect_error(getNativeSymbolInfo("R_init_korvane", "korvane"))
})

test_that("arguments are converted with the host-object layer's messages", {
  tab <- small_trial()
  err <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
  gibbs <- function(pos, value) {
    args <- list(tab$sum, tab$ss, tab$n, 2L, 1L, FALSE, FALSE, gibbs_priors(3, 4),
                 gibbs_inits(3, 4, 1), matrix(0, 0, 0), FALSE, 1L, 1L, tab$y, tab$cell, TRUE)
    args[pos] <- list(value)
    err(do.call(korvane:::kor_gibbs, args))
  }
  stab <- function(pos, value) {
    args <- list(tab$sum, tab$ss, tab$n, 3L, stab_priors(), stab_inits(3, 4, 3), 1L, 1L,
                 numeric(), integer(), FALSE)
    args[pos] <- list(value)
    err(do.call(korvane:::kor_stab, args))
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

  cnd <- tryCatch(run_gibbs(tab, keep = c(1L, -1L, 1L), n_iter = 3L), error = identity)
  expect_identical(class(cnd), c("std::out_of_range", "C++Error", "error", "condition"))
  cnd <- tryCatch(run_gibbs(tab, keep = c(.Machine$integer.max, 1L)), error = identity)
  expect_identical(class(cnd), c("Rcpp::exception", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(cnd), "[get] Integer overflow!")
})
