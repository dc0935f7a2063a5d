# The decisions pass over every draw with matrix operations, a block of draws at a time;
# they give what the loops over genotypes and draws gave.

test_that("shares, pairwise probabilities and ranks equal the loops, ties included", {
  set.seed(4)
  # rounded draws tie often, within a draw and across the cut
  x <- matrix(round(rnorm(400 * 7), 1), 400, 7, dimnames = list(NULL, paste0("G", 1:7)))
  x[, 7] <- x[, 6]
  for (increase in c(TRUE, FALSE)) {
    for (n_best in c(1L, 3L, 7L)) {
      expect_identical(best_share(x, n_best, increase), oracle_best_share(x, n_best, increase))
    }
    withr::with_options(list(korvane.block_bytes = 200), {
      expect_equal(prob_pairwise(x, increase), oracle_prob_pairwise(x, increase),
                   tolerance = 1e-14)
    })
    expect_equal(prob_pairwise(x, increase), oracle_prob_pairwise(x, increase),
                 tolerance = 1e-14)
  }
  ranked <- draw_ranks(x)
  expect_identical(ranked$average, (oracle_row_ranks(x, "min") + oracle_row_ranks(x, "max")) / 2)
})

test_that("the compiled shares of each environment equal the loops, ties included", {
  set.seed(5)
  n_i <- 9
  n_j <- 4
  # a drifting chain (each draw's cut near the last one's) with rounded values that tie,
  # then independent draws, one environment all tied, and one genotype tied with another
  drift <- apply(matrix(rnorm(300 * n_i * n_j, 0, 0.3), 300), 2, cumsum)
  cells <- round(rbind(drift, matrix(rnorm(200 * n_i * n_j), 200)), 1)
  cells[, n_i * 2 + seq_len(n_i)] <- 1.5
  cells[, 2] <- cells[, 1]
  for (increase in c(TRUE, FALSE)) {
    for (n_best in c(1L, 3L, 5L, n_i)) {
      expected <- vapply(seq_len(n_j), function(j) {
        colSums(oracle_best_share(cells[, (j - 1) * n_i + seq_len(n_i)], n_best, increase))
      }, numeric(n_i))
      expect_equal(kor_best_shares(cells, n_i, n_best, increase), expected,
                   tolerance = 1e-12, ignore_attr = TRUE)
    }
  }
  expect_error(kor_best_shares(cells, n_i, 0L, TRUE), "n_best")
  expect_error(kor_best_shares(cells, 7L, 2L, TRUE), "n_genotypes")
  cells[3, 5] <- NA
  expect_error(kor_best_shares(cells, n_i, 2L, TRUE), "missing")
})

test_that("the decisions of a fit equal the loops over its whole table of cell means", {
  fit <- decide_fit("ammi")
  cm <- cell_mean_draws(fit)
  per_env <- function(f) {
    unname(vapply(seq_len(dim(cm)[3L]), function(j) f(cm[, , j]), numeric(dim(cm)[2L])))
  }
  for (bytes in c(2^28, 3000)) {
    withr::local_options(korvane.block_bytes = bytes)
    sup <- prob_superior(fit, intensity = 0.4, increase = FALSE, pairwise = TRUE)
    expect_equal(unname(sup$within),
                 per_env(function(c) colMeans(oracle_best_share(c, 2L, FALSE))), tolerance = 1e-14)
    means <- genotype_mean_draws(fit)
    expect_identical(unname(means), unname(rowMeans(cm, dims = 2L)))
    expect_equal(sup$pairwise, oracle_prob_pairwise(means, FALSE), tolerance = 1e-14)
    won <- which_won_where(fit)
    expect_equal(unname(won$probability), per_env(function(c) colMeans(win_share(c)$share)),
                 tolerance = 1e-14)
    expect_identical(unname(won$winner_draws), unname(apply(cm, c(1L, 3L), which.max)))
  }
})
