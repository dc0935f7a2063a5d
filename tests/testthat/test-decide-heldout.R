# Cross-validation over cells: the folds, the choice of the number of terms and the
# held-out check of a fit.

test_that("folds keep every genotype and environment in training and come from the seed", {
  cell_n <- matrix(1, 6, 5)
  cell_n[1, 2:5] <- 0          # genotype 1 has one cell: it is never held out
  cell_n[2:4, 5] <- 0          # environment 5 has two cells
  draw <- function(seed) {
    korvane:::cv_plan(cell_n, folds = 4, seed = seed, run = NULL)
  }
  plan <- draw(7)
  expect_identical(plan, draw(7))
  expect_false(identical(plan$fold_of, draw(8)$fold_of))
  fold_of <- matrix(plan$fold_of, 6, 5)
  expect_true(all(fold_of[cell_n == 0] == 0L))
  expect_identical(fold_of[1, 1], 0L)
  for (k in 1:4) {
    train <- cell_n > 0 & fold_of != k
    expect_true(all(rowSums(train) > 0) && all(colSums(train) > 0), info = k)
  }
  sizes <- tabulate(plan$fold_of, 4)
  expect_lte(max(sizes) - min(sizes), 1L)
  expect_gte(sum(sizes), sum(cell_n) - 2L)
  expect_error(korvane:::check_folds(40, cell_n), "at most 23 folds")
  expect_error(korvane:::check_folds(1, cell_n), "folds")
})

test_that("a refit on the training cells leaves the held-out cells empty", {
  tr <- simulate_trial(5, 4, n_terms = 1, n_replicates = 2, seed = 2)
  # a fixed prior variance of the genotype effects and no cell effects: "auto" chooses the
  # augmenting sampler for the complete trial
  fit <- fit_ammi(tr, "yield", "genotype", "environment", n_terms = 1, chains = 1,
                  iter = 40, warmup = 20, seed = 1, progress = FALSE, cell_effects = FALSE,
                  priors = ammi_priors(tau_var = 6.25 * stats::var(tr$yield)))
  train <- rep(TRUE, 20)
  train[c(3, 12)] <- FALSE
  refit <- korvane:::refit_cells(fit, train, 5, korvane:::cv_run(1, 40, 20))
  expect_identical(refit$data$cell_n[c(3, 12)], c(0, 0))
  expect_identical(refit$data$cell_n[train], fit$data$cell_n[train])
  expect_identical(refit$data$genotypes, fit$data$genotypes)
  expect_identical(refit$data$n_rep, fit$data$n_rep)
  expect_identical(length(refit$data$y_obs), length(fit$data$y_obs) - 4L)
  expect_identical(refit$seed, 5)

  # the sampler "auto" chose for the complete trial is chosen again for the training one;
  # a sampler the user named is kept
  expect_identical(c(fit$sampler, refit$sampler), c("augment", "observed"))
  named <- fit_ammi(tr, "yield", "genotype", "environment", n_terms = 1, chains = 1,
                    iter = 40, warmup = 20, seed = 1, sampler = "augment", progress = FALSE)
  expect_identical(korvane:::refit_cells(named, train, 5, korvane:::cv_run(1, 40, 20))$sampler,
                   "augment")
})

# One plot per cell, one true term, a fold fit with three: completing the held-out cells
# from the current terms (the augmenting sampler) let the extra terms lock onto them, and
# this fold's held-out error was 40 times the plot variance.
test_that("fold fits of a complete trial predict held-out cells with the observed-data sampler", {
  tr <- simulate_trial(15, 10, n_terms = 1, n_replicates = 1, seed = 101)
  fit <- fit_ammi(tr, "yield", "genotype", "environment", n_terms = 3, chains = 2,
                  iter = 100, warmup = 50, seed = 1, progress = FALSE)
  plan <- korvane:::cv_plan(fit$data$cell_n, 10, 1, korvane:::cv_run(2, 2000, 1000))
  held <- which(plan$fold_of == 1)
  refit <- korvane:::refit_cells(fit, plan$fold_of != 1, plan$seeds[1], plan$run)
  scores <- korvane:::score_heldout(refit, held, fit$data)$cells
  expect_lt(mean((scores$observed - scores$predicted)^2), 3)
})

test_that("held-out scores are the same sequentially and on two workers", {
  tr <- simulate_trial(5, 4, n_terms = 1, n_replicates = 2, seed = 6)
  fits <- list(
    fit_ammi(tr, "yield", "genotype", "environment", n_terms = 1, chains = 1, iter = 30,
             warmup = 15, seed = 1, progress = FALSE),
    fit_stability(tr, "yield", "genotype", "environment", chains = 1, iter = 30,
                  warmup = 15, seed = 1, progress = FALSE))
  plan <- korvane:::cv_plan(fits[[1]]$data$cell_n, 3, 11, korvane:::cv_run(2, 30, 15))
  sequential <- korvane:::run_folds(fits, plan)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  parallel <- korvane:::run_folds(fits, plan)
  future::plan(old)
  expect_identical(parallel, sequential)
  expect_identical(sort(sequential$scores[[2]]$cells$cell), which(plan$fold_of > 0))
  expect_identical(nrow(sequential$failed), 0L)
})

# A fold fit that fails (a start or a chain in trouble on its training table) is run
# again from the fold's second seed; one that fails twice leaves its fold out, for every
# number of terms, and the other folds' scores are those of a run where nothing failed.
test_that("failed fold fits are retried, then left out with the finished folds kept", {
  tr <- simulate_trial(6, 5, n_terms = 1, n_replicates = 1, seed = 8)
  args <- list(tr, "yield", "genotype", "environment", n_terms = 0:1, folds = 3,
               cv_iter = 40, chains = 1, iter = 30, warmup = 15, seed = 4, extend = FALSE,
               progress = FALSE)
  clean <- do.call(compare_terms, args)
  plan <- korvane:::cv_plan(clean$fits[[1]]$data$cell_n, 3, 4, NULL)
  refit <- korvane:::refit_cells
  fail_on <- function(bad) {
    function(template, train, seed, run) {
      if (seed %in% bad && template$n_terms == 1L) stop("error code 1 from 'dgesdd'")
      refit(template, train, seed, run)
    }
  }
  # fold 2 fails from its first seed only: its scores are those of its second seed
  local_korvane_binding("refit_cells", fail_on(plan$seeds[2, 1]))
  retried <- do.call(compare_terms, args)
  expect_identical(retried$folds, clean$folds)
  expect_identical(nrow(retried$failed), 0L)
  fold2 <- function(x, q) x$heldout[[q]][x$heldout[[q]]$fold == 2, ]
  expect_identical(fold2(retried, "Q0"), fold2(clean, "Q0"))
  expect_false(identical(fold2(retried, "Q1")$lpd, fold2(clean, "Q1")$lpd))

  local_korvane_binding("refit_cells", fail_on(plan$seeds[2, ]))
  expect_warning(lost <- do.call(compare_terms, args), class = "korvane_warning_folds")
  expect_identical(lost$failed$fold, 2L)
  expect_identical(lost$failed$n_terms, 1L)
  expect_match(lost$failed$message, "dgesdd")
  expect_identical(lost$folds, replace(clean$folds, clean$folds == 2, 0L))
  for (q in c("Q0", "Q1")) {
    expect_identical(lost$heldout[[q]], clean$heldout[[q]][clean$heldout[[q]]$fold != 2, ],
                     ignore_attr = TRUE)
  }
  expect_output(print(lost), sprintf("%d held-out cells", sum(lost$folds > 0)))

  local_korvane_binding("refit_cells", fail_on(plan$seeds))
  expect_error(do.call(compare_terms, args), "Every fold", class = "korvane_error_folds")
})

test_that("fold tasks go to the workers in pairs of the costliest with the cheapest", {
  cost <- rep(c(0, 3, 6), times = c(3, 2, 2))
  order <- korvane:::pair_tasks(cost)
  expect_identical(sort(order), seq_along(cost))
  pairs <- matrix(order[1:6], 2)
  expect_identical(cost[pairs[1, ]], c(6, 6, 3))
  expect_identical(cost[pairs[2, ]], c(0, 0, 0))
  expect_identical(korvane:::pair_tasks(numeric(0)), integer(0))
})

# One plot per cell and one true term: plot noise and interaction cannot be told apart,
# and WAIC keeps adding terms.
test_that("cross-validation over cells finds the true number of terms where WAIC over-selects", {
  tr <- simulate_trial(8, 7, n_terms = 1, n_replicates = 1, seed = 2, lambda = 10)
  args <- list(tr, response = "yield", genotype = "genotype", environment = "environment",
               n_terms = 0:3, chains = 2, iter = 300, warmup = 150, seed = 3,
               progress = FALSE)
  cv <- suppressMessages(do.call(compare_terms, c(args, folds = 5, cv_iter = 300)))
  expect_identical(cv$criterion, "cv")
  expect_identical(cv$chosen, 1L)
  expect_identical(cv$table$n_terms[1], 1L)
  expect_length(cv$extended, 0)
  expect_identical(names(cv$fits), paste0("Q", 0:3))
  expect_identical(sum(cv$folds > 0), 56L)
  expect_true(all(cv$table$rmse > 0))
  printed <- capture.output(print(cv))
  expect_true(any(grepl("5-fold cross-validation over 56 held-out cells", printed)))
  expect_true(any(grepl("Recommended: 1 term (the fewest within one standard error", printed,
                        fixed = TRUE)))
  expect_s3_class(plot(cv), "ggplot")

  said <- testthat::capture_messages(
    w <- do.call(compare_terms, c(utils::modifyList(args, list(progress = TRUE)),
                                  criterion = "waic", keep_fits = FALSE)))
  expect_match(said, "largest compared \\(3\\); comparing 4 as well", all = FALSE)
  expect_gt(w$chosen, 3L)
  expect_identical(w$largest, 6L)
  expect_identical(w$extended, 4:6)
  expect_null(w$fits)
  expect_true(any(grepl("4 terms, 5 terms, 6 terms added", capture.output(print(w)))))
})

test_that("compare_terms() and cv_check() refuse bad settings", {
  tr <- simulate_trial(4, 5, seed = 1)
  expect_error(compare_terms(tr, n_terms = 0:1, criterion = "aic"), "criterion")
  expect_error(compare_terms(tr, n_terms = 0:1, cv_iter = 5), "cv_iter")
  expect_error(compare_terms(tr, n_terms = 0:1, extend = "yes"), "extend")
  fit <- decide_fit("ammi", 1)
  expect_error(cv_check(fit, folds = 1), "folds")
  expect_error(cv_check(fit, levels = 90), "levels")
  expect_error(cv_check(list()), "fit")
})

# Prediction intervals for held-out cells: with the true model the 90 % intervals should
# cover about 90 % of them; 3 binomial standard errors either side.
test_that("90 % prediction intervals cover held-out cells and plots at about 90 %", {
  tolerance <- function(n) 3 * sqrt(0.9 * 0.1 / n)
  ammi_trial <- simulate_trial(12, 10, n_terms = 1, n_replicates = 2, seed = 31, lambda = 12)
  ammi <- fit_ammi(ammi_trial, "yield", "genotype", "environment", n_terms = 1, chains = 2,
                   iter = 300, warmup = 150, seed = 1, progress = FALSE)
  stab_trial <- simulate_trial(8, 20, model = "eberhart_russell", n_replicates = 2, seed = 32)
  stab <- fit_stability(stab_trial, "yield", "genotype", "environment", chains = 2,
                        iter = 300, warmup = 150, seed = 1, progress = FALSE)
  for (fit in list(ammi, stab)) {
    check <- cv_check(fit, folds = 5, seed = 4)
    expect_s3_class(check, "korvane_cv_check")
    cov <- check$coverage
    expect_identical(cov$unit, rep(c("cells", "plots"), each = 3))
    n_cells <- sum(fit$data$cell_n > 0)
    expect_identical(cov$n, rep(c(n_cells, length(fit$data$y_obs)), each = 3))
    at90 <- cov[cov$level == 0.9, ]
    expect_true(all(abs(at90$coverage - 0.9) < tolerance(at90$n)), info = fit$model)
    expect_identical(check$summary$n_cells, n_cells)
    expect_true(all(check$cells$pit >= 0 & check$cells$pit <= 1))
    expect_output(print(check), "Coverage of central prediction intervals")
  }
})
