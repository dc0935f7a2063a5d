test_that("an AMMI truth has centred orthonormal scores, ordered terms and matching cell means", {
  tr <- simulate_trial(7, 9, n_terms = 3, sigma = seq(0.5, 2, length.out = 9), seed = 3)
  t <- attr(tr, "truth")
  expect_equal(crossprod(t$alpha), diag(3), ignore_attr = TRUE)
  expect_equal(crossprod(t$gamma), diag(3), ignore_attr = TRUE)
  expect_equal(unname(colSums(t$alpha)), rep(0, 3))
  expect_equal(unname(colSums(t$gamma)), rep(0, 3))
  expect_true(all(diff(t$lambda) < 0) && all(t$lambda > 0))
  expect_equal(c(sum(t$tau), sum(t$delta)), c(0, 0))
  rebuilt <- t$mu + outer(t$tau, t$delta, "+") + t$alpha %*% diag(t$lambda) %*% t(t$gamma)
  expect_equal(t$cell_mean, rebuilt, ignore_attr = TRUE)
  expect_length(t$sigma2, 9)
  expect_identical(rownames(t$cell_mean), levels(tr$genotype))
})

test_that("a stability truth has centred effects and slopes around one", {
  t <- attr(simulate_trial(6, 12, model = "eberhart_russell", deviation_sd = 1:6, seed = 5), "truth")
  expect_equal(c(sum(t$g), sum(t$h), mean(t$slope)), c(0, 0, 1))
  expect_equal(unname(t$sd2), (1:6)^2)
  expect_equal(t$cell_mean, t$mu + outer(t$g, rep(1, 12)) + outer(t$slope, t$h) + t$d,
               ignore_attr = TRUE)
})

test_that("missing plots and absent cells leave a usable unbalanced trial", {
  tr <- simulate_trial(8, 10, n_replicates = 3, missing_plots = 0.2, absent_cells = 0.25,
                       seed = 9)
  counts <- table(tr$genotype, tr$environment)
  expect_equal(sum(counts == 0), floor(0.25 * 80))
  expect_true(all(rowSums(counts > 0) >= 2) && all(colSums(counts > 0) >= 2))
  expect_equal(nrow(tr), 60 * 3 - floor(0.2 * 60 * 3))
  expect_true(all(counts[counts > 0] >= 1 & counts[counts > 0] <= 3))
  expect_identical(attr(tr, "truth")$present, unclass(counts) > 0, ignore_attr = TRUE)
  expect_false(anyDuplicated(tr[c("genotype", "environment", "replicate")]) > 0)
})

test_that("absent cells and lost plots are those the one-at-a-time rule picks", {
  # The rule as first written: recount the row and the column before every drop.
  oracle_present <- function(n_i, n_j, fraction) {
    present <- matrix(TRUE, n_i, n_j)
    n_drop <- floor(fraction * n_i * n_j)
    dropped <- 0
    for (cell in sample.int(n_i * n_j)) {
      if (dropped >= n_drop) break
      i <- (cell - 1L) %% n_i + 1L
      j <- (cell - 1L) %/% n_i + 1L
      if (sum(present[i, ]) > 2 && sum(present[, j]) > 2) {
        present[i, j] <- FALSE
        dropped <- dropped + 1
      }
    }
    present
  }
  oracle_plots <- function(plots, fraction) {
    n_drop <- floor(fraction * nrow(plots))
    cell <- paste(plots$genotype, plots$environment)
    keep <- rep(TRUE, nrow(plots))
    dropped <- 0
    for (p in sample.int(nrow(plots))) {
      if (dropped >= n_drop) break
      if (sum(keep & cell == cell[p]) > 1) {
        keep[p] <- FALSE
        dropped <- dropped + 1
      }
    }
    plots[keep, , drop = FALSE]
  }
  for (shape in list(c(8, 10, 0.25), c(40, 20, 0.55), c(12, 3, 0.4), c(60, 30, 0.95))) {
    set.seed(shape[1])
    expected <- oracle_present(shape[1], shape[2], shape[3])
    set.seed(shape[1])
    present <- choose_present_cells(shape[1], shape[2], shape[3])
    expect_identical(present, expected)
    # every genotype and environment keeps two cells, however sparse the trial
    expect_true(all(rowSums(present) >= 2) && all(colSums(present) >= 2))
    plots <- expand.grid(genotype = seq_len(shape[1]), environment = seq_len(shape[2]),
                         replicate = 1:3)
    plots <- plots[present[cbind(plots$genotype, plots$environment)], ]
    set.seed(2)
    expected <- oracle_plots(plots, 0.3)
    set.seed(2)
    expect_identical(drop_plots(plots, 0.3), expected)
  }
})

test_that("a seed reproduces the trial and leaves the caller's random stream alone", {
  set.seed(42)
  before <- .Random.seed
  a <- simulate_trial(4, 5, seed = 7)
  expect_identical(.Random.seed, before)
  expect_identical(a, simulate_trial(4, 5, seed = 7))
  expect_false(identical(a$yield, simulate_trial(4, 5, seed = 8)$yield))
})

test_that("a seed gives the same trial and fit whatever the session's generator kind", {
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]), add = TRUE)
  RNGkind("Mersenne-Twister")
  a <- simulate_trial(4, 5, seed = 7)
  RNGkind("L'Ecuyer-CMRG")
  expect_identical(simulate_trial(4, 5, seed = 7), a)
  expect_identical(RNGkind()[1], "L'Ecuyer-CMRG")
  # A fit from a fresh session (no saved seed) must not leave the session on the kind
  # its chains use.
  RNGkind("Mersenne-Twister")
  if (exists(".Random.seed", envir = globalenv())) rm(".Random.seed", envir = globalenv())
  fit <- fit_ammi(a, "yield", "genotype", "environment", n_terms = 1, chains = 1,
                  iter = 20, warmup = 10, seed = 1, progress = FALSE)
  expect_identical(RNGkind()[1], "Mersenne-Twister")
  # nor do its draws depend on the session's normal kind
  RNGkind(normal.kind = "Box-Muller")
  again <- fit_ammi(a, "yield", "genotype", "environment", n_terms = 1, chains = 1,
                    iter = 20, warmup = 10, seed = 1, progress = FALSE)
  expect_identical(RNGkind()[2], "Box-Muller")
  expect_identical(again$draws, fit$draws)
})

test_that("bad simulation settings are refused with the argument named", {
  cases <- list(
    list(args = list(n_genotypes = 1), msg = "n_genotypes"),
    list(args = list(n_environments = 2.5), msg = "n_environments"),
    list(args = list(n_genotypes = 3, n_terms = 3), msg = "at most 2"),
    list(args = list(missing_plots = 1), msg = "missing_plots"),
    list(args = list(absent_cells = -0.1), msg = "absent_cells"),
    list(args = list(sigma = c(1, 2)), msg = "sigma"),
    list(args = list(n_terms = 2, lambda = c(1, 2)), msg = "decreasing"),
    list(args = list(model = "eberhart_russell", deviation_sd = c(1, 2)), msg = "deviation_sd")
  )
  for (case in cases) {
    expect_error(do.call(simulate_trial, case$args), case$msg, info = case$msg)
  }
})

test_that("simulated scores are uniformly oriented: no entry has a fixed sign", {
  first <- vapply(1:40, function(s) {
    a <- attr(simulate_trial(6, 5, n_terms = 2, seed = s), "truth")$alpha
    c(a[1, 1], a[1, 2])
  }, numeric(2))
  # A uniformly oriented frame gives each sign about half the time (40 draws: 20 +- 3).
  expect_true(all(rowSums(first > 0) >= 10 & rowSums(first > 0) <= 30))
})

test_that("every model of the model table is simulated with its own structure", {
  gge <- attr(simulate_trial(6, 5, model = "gge", n_terms = 5, seed = 2), "truth")
  expect_equal(crossprod(gge$gamma), diag(5), ignore_attr = TRUE)
  expect_equal(unname(colSums(gge$alpha)), rep(0, 5))
  expect_gt(max(abs(colSums(gge$gamma))), 0.1)
  expect_identical(unname(gge$tau), rep(0, 6))
  expect_equal(gge$cell_mean, gge$mu + outer(gge$tau, gge$delta, "+") +
                 gge$alpha %*% diag(gge$lambda) %*% t(gge$gamma), ignore_attr = TRUE)
  shukla <- attr(simulate_trial(6, 8, model = "shukla", deviation_sd = 1:6, seed = 2), "truth")
  expect_identical(unname(shukla$slope), rep(1, 6))
  expect_equal(unname(shukla$sd2), (1:6)^2)
  fw <- attr(simulate_trial(6, 8, model = "finlay_wilkinson", deviation_sd = 2, seed = 2),
             "truth")
  expect_identical(fw$sd2, 4)
  expect_gt(sd(fw$slope), 0)
  cases <- list(
    list(args = list(model = "gge", n_genotypes = 6, n_environments = 5, n_terms = 6),
         msg = "at most 5"),
    list(args = list(model = "ammi", n_genotypes = 6, n_environments = 5, n_terms = 5),
         msg = "at most 4"),
    list(args = list(model = "finlay_wilkinson", n_genotypes = 3, deviation_sd = 1:3),
         msg = "deviation_sd"),
    list(args = list(model = "shukla", sigma = c(1, 2)), msg = "sigma"),
    list(args = list(model = "stability"), msg = "eberhart_russell")
  )
  for (case in cases) {
    expect_error(do.call(simulate_trial, case$args), case$msg, info = case$msg)
  }
})
