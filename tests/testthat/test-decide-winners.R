test_that("win shares give each draw's win to its best, split equally among equal bests", {
  x <- rbind(c(1, 3, 2), c(5, 5, 0), c(2, 2, 2))
  w <- win_share(x)
  expect_equal(w$share, rbind(c(0, 1, 0), c(0.5, 0.5, 0), c(1, 1, 1) / 3))
  expect_identical(w$first, c(2L, 1L, 1L))
})

test_that("which_won_where() counts the best cell mean of every draw", {
  fit <- decide_fit("ammi")
  cells <- cell_mean_draws(fit)
  for (increase in c(TRUE, FALSE)) {
    won <- which_won_where(fit, increase = increase)
    best <- apply(cells, c(1, 3), if (increase) which.max else which.min)
    counted <- apply(best, 2, function(b) tabulate(b, dim(cells)[2]) / length(b))
    expect_equal(won$probability, counted, ignore_attr = TRUE)
    expect_identical(dimnames(won$probability), dimnames(cells)[2:3])
    expect_equal(unname(colSums(won$probability)), rep(1, dim(cells)[3]))
    expect_identical(unname(won$winner_draws), unname(best))
    top <- apply(won$probability, 2, which.max)
    expect_identical(won$winner$winner, fit$data$genotypes[top])
    expect_equal(won$winner$prob, unname(apply(won$probability, 2, max)))
  }
  expect_true(any(grepl("Which won where", capture.output(print(won)))))
  bad <- won
  bad$probability[1, 1] <- bad$probability[1, 1] + 0.5
  expect_error(validate_korvane_winners(bad), "add up to 1")
  expect_error(which_won_where(list()), "fit")
  expect_error(which_won_where(fit, increase = "yes"), "increase")
})

# Three winners planted in three groups of environments: G1 wins E1-E3 clearly, G2 wins
# E4-E6 and G3 wins E7-E9; the other genotypes never come close.
planted_trial <- function() {
  set.seed(8)
  grid <- expand.grid(replicate = 1:2, environment = sprintf("E%d", 1:9),
                      genotype = sprintf("G%d", 1:6), stringsAsFactors = FALSE)
  i <- match(grid$genotype, sprintf("G%d", 1:6))
  j <- match(grid$environment, sprintf("E%d", 1:9))
  group <- (j - 1) %/% 3 + 1
  bonus <- ifelse(i == group, 4, ifelse(i <= 3, 1, 0))
  grid$yield <- 50 + rnorm(9, 0, 5)[j] + bonus + rnorm(nrow(grid), 0, 0.5)
  grid
}

test_that("mega_environments() recovers planted groups of environments", {
  fit <- fit_ammi(planted_trial(), "yield", "genotype", "environment", n_terms = 2,
                  chains = 2, iter = 300, warmup = 150, seed = 3, progress = FALSE)
  mega <- mega_environments(fit)
  e <- mega$environments
  expect_identical(e$winner, rep(c("G1", "G2", "G3"), each = 3))
  expect_identical(e$mega_environment[c(1, 4, 7)], unique(e$mega_environment))
  expect_true(all(e$prob > 0.9))
  expect_identical(mega$groups$n_environments, c(3L, 3L, 3L))
  expect_true(all(mega$groups$prob_all > 0.8))
  expect_true(all(mega$groups$prob_all <= mega$groups$prob_same))
  # The same groups from the winners, and the joint probabilities counted by hand.
  won <- which_won_where(fit)
  expect_identical(mega_environments(won), mega)
  g1 <- won$winner_draws[, 1:3] == 1L
  expect_equal(mega$groups$prob_all[mega$groups$winner == "G1"], mean(rowSums(g1) == 3))
  expect_true(any(grepl("prob_all", capture.output(print(mega)))))
})

test_that("a group's probabilities are counted draw by draw", {
  fit <- decide_fit("ammi")
  won <- which_won_where(fit)
  mega <- mega_environments(won)
  for (g in seq_len(nrow(mega$groups))) {
    cols <- mega$environments$mega_environment == mega$groups$mega_environment[g]
    d <- won$winner_draws[, cols, drop = FALSE]
    winner <- match(mega$groups$winner[g], fit$data$genotypes)
    expect_equal(mega$groups$prob_all[g], mean(apply(d, 1, function(r) all(r == winner))))
    expect_equal(mega$groups$prob_same[g], mean(apply(d, 1, function(r) length(unique(r)) == 1)))
  }
  expect_equal(mega$environments$prob,
               won$probability[cbind(match(mega$environments$winner, fit$data$genotypes),
                                     seq_len(ncol(won$probability)))])
  bad <- mega
  bad$groups$n_environments[1] <- 0L
  expect_error(validate_korvane_mega(bad), "groups")
})
