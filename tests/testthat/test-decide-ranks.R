test_that("rank probabilities match hand-counted draws, ties spread over their ranks", {
  # Smaller is rank 1 here: draw 1 A < B < C; draw 2 C < B < A; draw 3 B = C < A.
  x <- rbind(c(1, 2, 3), c(3, 2, 1), c(5, 4, 4))
  colnames(x) <- c("A", "B", "C")
  r <- draw_ranks(x)
  expect_equal(r$probability, rbind(A = c(1, 0, 2), B = c(0.5, 2.5, 0), C = c(1.5, 0.5, 1)) / 3,
               ignore_attr = TRUE)
  expect_identical(rownames(r$probability), c("A", "B", "C"))
  expect_equal(r$average[3, ], c(3, 1.5, 1.5))
})

test_that("rank_probabilities() agrees with ranks taken draw by draw and with other decisions", {
  fit <- decide_fit("ammi")
  means <- genotype_mean_draws(fit)
  n_i <- ncol(means)
  ranks <- rank_probabilities(fit, probs = 0.8)
  by_hand <- apply(means, 1, function(d) rank(-d))
  counted <- t(apply(by_hand, 1, function(r) tabulate(r, n_i))) / nrow(means)
  expect_equal(ranks$probability, counted, ignore_attr = TRUE)
  expect_equal(unname(rowSums(ranks$probability)), rep(1, n_i))
  expect_equal(unname(colSums(ranks$probability)), rep(1, n_i))
  expect_equal(ranks$ranks$expected_rank, unname(rowMeans(by_hand)))
  expect_equal(ranks$ranks$rank_lower, unname(apply(by_hand, 1, quantile, 0.1, type = 1)))
  expect_equal(ranks$ranks$rank_upper, unname(apply(by_hand, 1, quantile, 0.9, type = 1)))
  expect_equal(ranks$ranks$prob_first, prob_superior(fit, intensity = 1 / n_i)$overall$prob)
  expect_identical(ranks$ranks$n_tested, unname(rowSums(fit$data$cell_n > 0)))
  low <- rank_probabilities(fit, increase = FALSE)
  expect_equal(low$probability, ranks$probability[, n_i:1], ignore_attr = TRUE)
  env <- fit$data$environments[4]
  within <- rank_probabilities(fit, environment = env)
  expect_equal(within$ranks$prob_first, unname(which_won_where(fit)$probability[, env]))
  expect_true(any(grepl(env, capture.output(print(within)))))
})

test_that("rank_probabilities() refuses bad input", {
  fit <- decide_fit("ammi")
  expect_error(rank_probabilities(fit, environment = "nowhere"), "environment")
  expect_error(rank_probabilities(fit, environment = c("E1", "E2")), "environment")
  expect_error(rank_probabilities(fit, probs = 1), "probs")
  expect_error(rank_probabilities(fit, increase = NA), "increase")
  bad <- rank_probabilities(fit)
  bad$probability[1, ] <- 0
  expect_error(validate_korvane_ranks(bad), "add up to 1")
})
