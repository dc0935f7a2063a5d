# The stability chain against an independent re-derivation from the same generator state.

stacked <- function(ref, key) do.call(rbind, lapply(ref, function(x) x[[key]]))

expect_same_chain <- function(res, ref) {
  for (key in c("mu", "sigma2", "g", "h", "b", "sd2", "d")) {
    expect_equal(unname(res[[key]]), unname(stacked(ref, key)), tolerance = 1e-10,
                 label = key)
  }
}

test_that("the first iterations match the re-derivation for every model kind and shape", {
  cases <- list(
    list(name = "3 x 4, two empty cells", tab = small_trial(3, 4, 2, empty = list(c(1, 2), c(3, 4)), short = list(c(2, 1)))),
    list(name = "one row", tab = small_trial(1, 4, 2, empty = list(c(1, 3)))),
    list(name = "one column", tab = small_trial(3, 1, 3, empty = list(c(2, 1)))),
    list(name = "no observed cell", tab = small_trial(2, 3, 2, empty = list(
      c(1, 1), c(2, 1), c(1, 2), c(2, 2), c(1, 3), c(2, 3))))
  )
  for (case in cases) {
    for (kind in 1:3) {
      set.seed(42)
      res <- run_stab(case$tab, kind, 3)
      after <- .Random.seed
      set.seed(42)
      ref <- ref_stab(case$tab, kind, 3)
      info <- paste(case$name, "kind", kind)
      expect_equal(.Random.seed, after, info = info)
      expect_same_chain(res, ref)
      fitted <- lapply(ref, `[[`, "fitted")
      dev <- vapply(seq_along(ref), function(k) {
        raw_deviance(case$tab, fitted[[k]], rep(ref[[k]]$sigma2, ncol(case$tab$sum)))
      }, 0)
      expect_equal(c(res$deviance), dev, tolerance = 1e-10, info = info)
    }
  }
})

test_that("a table without observations draws sigma2 from its prior alone", {
  tab <- small_trial(2, 2, 1, empty = list(c(1, 1), c(2, 1), c(1, 2), c(2, 2)))
  set.seed(7)
  res <- run_stab(tab, 2, 1, priors = stab_priors(nu = 5, s2 = 2))
  set.seed(7)
  invisible(rnorm(1 + 1 + 1 + 4))  # mu, g, h, d: no slope draws for kind 2
  expect_equal(res$sigma2[1, 1], 5 * 2 / rchisq(1, 5), tolerance = 1e-12)
  expect_equal(res$deviance[1, 1], 0)
})

test_that("every stored draw keeps the constraints of its model kind", {
  tab <- small_trial(4, 5, 2, empty = list(c(1, 2), c(4, 5)))
  for (kind in 1:3) {
    set.seed(3)
    res <- run_stab(tab, kind, 40)
    expect_equal(dim(res$sd2), c(40L, if (kind == 1) 1L else 4L))
    for (key in c("g", "h", "b")) {
      expect_lt(max(abs(rowSums(res[[key]]))), 1e-12)
    }
    if (kind == 2) expect_identical(res$b, matrix(0, 40, 4))
    expect_true(all(res$sigma2 > 0) && all(res$sd2 > 0))
  }
})

test_that("the starting mu has no effect; the starting slopes do unless held", {
  tab <- small_trial()
  run <- function(kind, ...) {
    set.seed(9)
    run_stab(tab, kind, 3, inits = stab_inits(3, 4, kind, ...))
  }
  for (kind in 1:3) expect_identical(run(kind, mu = 1e6), run(kind, mu = -3))
  expect_identical(run(2, b = c(5, 0, -5)), run(2, b = c(-1, 0, 1)))
  expect_false(identical(run(3, b = c(5, 0, -5))$mu, run(3, b = c(-1, 0, 1))$mu))
})
