test_that("probabilities of being among the best match hand-counted answers", {
  # Draw 1: A > B > C > D; draw 2: D > C > B > A; draws 3-4: B > A > D > C.
  draws <- rbind(c(4, 3, 2, 1), c(1, 2, 3, 4), c(3, 4, 1, 2), c(3, 4, 1, 2))
  colnames(draws) <- c("A", "B", "C", "D")
  expect_equal(prob_among_best(draws, 1), c(A = 1, B = 2, C = 0, D = 1) / 4)
  expect_equal(prob_among_best(draws, 2), c(A = 3, B = 3, C = 1, D = 1) / 4)
  expect_equal(prob_among_best(draws, 1, increase = FALSE), c(A = 1, B = 0, C = 2, D = 1) / 4)
  expect_equal(prob_among_best(draws, 4), c(A = 1, B = 1, C = 1, D = 1))
  pw <- prob_pairwise(draws)
  expect_equal(pw["A", "B"], 1 / 4)
  expect_equal(pw["B", "C"], 3 / 4)
  expect_equal(pw + t(pw), matrix(1, 4, 4) + diag(NA, 4), ignore_attr = TRUE)
  expect_equal(prob_pairwise(draws, increase = FALSE), t(pw))
})

test_that("ties share the places at the cut and never change the total", {
  tied <- matrix(c(5, 5, 5, 1), 1, dimnames = list(NULL, c("A", "B", "C", "D")))
  expect_equal(prob_among_best(tied, 2), c(A = 2, B = 2, C = 2, D = 0) / 3)
  shared <- matrix(rep(stats::rexp(50), 3), 50)
  expect_equal(unname(prob_among_best(shared, 1)), rep(1 / 3, 3))
  expect_equal(prob_pairwise(tied)["A", "B"], 0.5)
})

test_that("probabilities agree with ranks of simulated draws", {
  set.seed(1)
  draws <- matrix(rnorm(4000 * 3, mean = rep(c(0, 0.5, 3), each = 4000)), 4000)
  p <- prob_among_best(draws, 1)
  best <- max.col(draws)
  expect_equal(unname(p), as.numeric(table(factor(best, 1:3))) / 4000)
  # Genotype 2 beats genotype 1 with probability pnorm(0.5 / sqrt(2)).
  expect_equal(prob_pairwise(draws)[2, 1], pnorm(0.5 / sqrt(2)), tolerance = 0.03)
  expect_error(prob_among_best(draws, 4), "n_best")
  expect_error(prob_among_best(draws[, 0, drop = FALSE], 1), "numeric matrix")
  expect_error(prob_among_best(replace(draws, 5, NA), 1), "missing")
})

test_that("prob_superior() on an AMMI fit is consistent across and within environments", {
  fit <- decide_fit("ammi")
  sup <- prob_superior(fit, intensity = 0.4, pairwise = TRUE)
  expect_s3_class(sup, "korvane_superior")
  expect_identical(sup$n_best, 2L)
  expect_equal(sum(sup$overall$prob), 2)
  expect_equal(unname(colSums(sup$within)), rep(2, length(fit$data$environments)))
  expect_identical(dimnames(sup$within), list(fit$data$genotypes, fit$data$environments))
  expect_identical(sup$overall$genotype, fit$data$genotypes)
  expect_equal(sup$pairwise + t(sup$pairwise), matrix(1, 5, 5) + diag(NA, 5),
               ignore_attr = TRUE)
  # Against ranks taken draw by draw.
  means <- genotype_mean_draws(fit)
  in_top <- function(x) t(apply(x, 1, function(d) rank(-d, ties.method = "first") <= 2))
  expect_equal(sup$overall$prob, unname(colMeans(in_top(means))))
  low <- prob_superior(fit, intensity = 0.4, increase = FALSE)
  expect_equal(low$overall$prob, unname(colMeans(in_top(-means))))
  env3 <- cell_mean_draws(fit)[, , 3]
  expect_equal(sup$within[, 3], colMeans(in_top(env3)))
  out <- capture.output(print(sup))
  expect_true(any(grepl("best|highest", out)))
  expect_true(any(grepl(fit$data$genotypes[which.max(sup$overall$prob)], out)))
})

test_that("the selected number rounds a product such as 0.3 x 10 to 3", {
  expect_identical(max(1L, as.integer(ceiling(round(0.3 * 10, 8)))), 3L)
  fit <- decide_fit("ammi")
  expect_identical(prob_superior(fit, intensity = 0.01)$n_best, 1L)
  expect_identical(prob_superior(fit, intensity = 1)$n_best, 5L)
})

test_that("stability fits add superior stability, except with a shared deviation variance", {
  sup <- prob_superior(decide_fit("stability"), intensity = 0.4)
  expect_true(all(c("sd2", "prob_stability", "prob_joint") %in% names(sup$overall)))
  expect_equal(sum(sup$overall$prob_stability), 2)
  expect_true(all(sup$overall$prob_joint <= pmin(sup$overall$prob, sup$overall$prob_stability) + 1e-12))
  expect_identical(which.max(sup$overall$prob_stability), which.min(sup$overall$sd2))
  fw <- prob_superior(decide_fit("stability", model = "finlay_wilkinson"))
  expect_false("prob_stability" %in% names(fw$overall))
})

test_that("prob_superior() refuses bad input and a corrupted result", {
  fit <- decide_fit("ammi")
  expect_error(prob_superior(list()), "fit")
  for (bad in list(0, 1.5, NA, c(0.1, 0.2), "0.2")) {
    expect_error(prob_superior(fit, intensity = bad), "intensity")
  }
  expect_error(prob_superior(fit, increase = NA), "increase")
  sup <- prob_superior(fit)
  sup$within[1, 1] <- 2
  expect_error(validate_korvane_superior(sup), "within")
})

test_that("prob_superior() returns the per-environment summaries its printout shows", {
  fit <- fake_fit("stability", n_kept = 20)
  sup <- prob_superior(fit, intensity = 0.5)
  expect_equal(sup$overall$env_prob, unname(rowMeans(sup$within)))
  expect_identical(sup$overall$env_n, unname(rowSums(sup$within > 0.5)))
  expect_identical(sup$tested, tested_cells(fit))
  expect_false(all(sup$tested))
  expect_identical(sup$overall$n_tested, unname(rowSums(fit$data$cell_n > 0)))
  out <- capture.output(print(sup))
  header <- out[grep("^ *genotype ", out)[1]]
  for (col in c("prob_stability", "prob_joint", "env_prob", "env_n", "tested")) {
    expect_match(header, col, fixed = TRUE)
  }
  expect_false(any(grepl("prob_stab ", out, fixed = TRUE) | grepl("prob_both", out)))
})
