# The genotype scores of the observed-data sampler by sweeps over random blocks of rows:
# the geometry of a block's move on every stored draw, its degenerate case, agreement with
# the exact sweep on the same posterior, the rule that chooses it, and continuation.

# The column is never projected back after a sweep, so orthonormality and centring to
# 1e-10 on every draw check that each block's centre + radius * basis * v keeps the
# constraints and the norm (starts that are neither are made so once).
test_that("every draw of the block move has orthonormal, centred scores", {
  cases <- list(
    list(Q = 1, by_col = FALSE, hold = FALSE, block = 4L),  # complement: the ones vector
    list(Q = 2, by_col = TRUE, hold = FALSE, block = 4L),
    list(Q = 2, by_col = FALSE, hold = TRUE, block = 7L),   # GGE; blocks of 7 and 8 rows
    list(Q = 3, by_col = TRUE, hold = TRUE, block = 5L)
  )
  for (cs in cases) {
    set.seed(3)
    I <- 30; J <- 6
    d <- sparse_trial(I, J, 2, 80, Q = 1, lambda = 4)
    ini <- ammi_inits(I, J, cs$Q, cs$by_col, cs$hold,
                      alpha = matrix(rnorm(I * cs$Q, 1), I),
                      gamma = matrix(rnorm(J * cs$Q, 1), J))
    out <- run_observed(d, cs$Q, routine_priors(I, J), ini, 300, cs$by_col, cs$hold,
                        alpha_block = c(cs$block, 2L))
    expect_valid_draws(out, I, J, cs$Q, cs$hold, tol = 1e-10)
    expect_centred_effects(out, I, J, cs$by_col, cs$hold)
    # The scores move.
    expect_gt(sd(out$alpha[, 1, 1]), 0.01)
  }
})

# Blocks of Q rows (the ones vector and Q - 1 other columns fix them): each block's
# fibre is a point, and without the core move the scores keep their start.
test_that("a block no larger than its constraints stays where it is", {
  set.seed(4)
  I <- 12; J <- 5; Q <- 2
  d <- sparse_trial(I, J, 2, 25, Q = 2)
  ini <- ammi_inits(I, J, Q)
  out <- run_observed(d, Q, routine_priors(I, J), ini, 20, core_move = FALSE,
                      alpha_block = c(2L, 1L))
  for (k in seq_len(Q)) {
    expect_equal(abs(out$alpha[20, , k]), abs(ini$alpha[, k]), tolerance = 1e-12)
  }
})

# Several chains of each move on one small sparse trial (blocks of Q + 2 rows, so that
# every block is a small circle or sphere): the posterior means of mu, sigma2, lambda and
# a few cell means (observed and empty) agree within their Monte Carlo standard errors.
test_that("the block move and the exact sweep sample the same posterior", {
  cases <- list(
    list(Q = 2, by_col = FALSE, hold = FALSE),  # tau integrated out: rank-one part
    list(Q = 1, by_col = TRUE, hold = FALSE),
    list(Q = 2, by_col = FALSE, hold = TRUE)    # GGE: no rank-one part
  )
  I <- 16; J <- 5; n_chains <- 3; n_iter <- 3000; burn <- 500
  cells <- c(1, 6, 23, 40, 57, 71)
  for (cs in cases) {
    set.seed(21)
    d <- sparse_trial(I, J, 2, 36, Q = 2, lambda = c(5, 2.5))
    pri <- routine_priors(I, J, mu_mean = 10, lambda_var = 25, nu = 4, s2 = 0.3)
    ini <- ammi_inits(I, J, cs$Q, cs$by_col, cs$hold, mu = 10, tau = rep(0, I),
                      delta = rep(0, J), sigma2 = rep(0.3, if (cs$by_col) J else 1))
    keep <- rep(0:1, c(burn, n_iter - burn))
    chains <- function(block, seed) {
      lapply(seq_len(n_chains), function(ch) {
        set.seed(seed + ch)
        out <- run_observed(d, cs$Q, pri, ini, n_iter, cs$by_col, cs$hold, align = TRUE,
                            alpha_ref = ini$alpha, keep = keep, alpha_block = block)
        block_summaries(out, I, J, cs$Q, cs$by_col, cs$hold, cells)
      })
    }
    z <- chain_z_scores(chains(c(0L, 1L), 100), chains(c(cs$Q + 2L, 1L), 200))
    expect_lt(max(abs(z)), 4, label = paste("largest |z|, Q =", cs$Q))
  }
})

test_that("the whole column is swept at every size unless the option asks for blocks", {
  size <- korvane:::alpha_block_size
  passes <- korvane:::alpha_block_passes
  cases <- list(
    list(opt = NULL, I = 5000, Q = 2, want = c(0L, passes)),
    list(opt = FALSE, I = 5000, Q = 2, want = c(0L, passes)),
    list(opt = TRUE, I = 12, Q = 2, want = c(size, passes)),
    list(opt = 3, I = 12, Q = 3, want = c(5L, passes))  # at least Q + 2 rows
  )
  for (cs in cases) {
    withr::with_options(list(korvane.alpha_block = cs$opt), {
      expect_identical(korvane:::alpha_block_setting(cs$I, cs$Q), cs$want)
    })
  }
  withr::with_options(list(korvane.alpha_block = "a"), {
    expect_error(korvane:::alpha_block_setting(12, 2), "korvane.alpha_block")
  })
  set.seed(2)
  d <- sparse_trial(6, 4, 2, 5, Q = 1, lambda = 2)
  expect_error(run_observed(d, 1, routine_priors(6, 4), ammi_inits(6, 4, 1), 5,
                            alpha_block = c(-1L, 1L)),
               "`alpha_block` must be")
})

test_that("with blocks forced, extend_fit equals one longer run draw for draw", {
  withr::local_options(korvane.alpha_block = 4)
  trial <- sim_fit_trial(n_gen = 14, n_env = 4, drop_plots = 3, drop_cells = 8)
  run <- function(iter, chunk) {
    withr::with_options(list(korvane.chunk_size = chunk), {
      fit_ammi(trial, "yield", "gen", "env", n_terms = 2, chains = 2, iter = iter,
               warmup = 9, seed = 5, progress = FALSE)
    })
  }
  once <- run(40, NULL)
  expect_identical(once$sampler, "observed")
  longer <- withr::with_options(list(korvane.chunk_size = 4), {
    extend_fit(run(20, 7), 20, progress = FALSE)
  })
  expect_identical(once$draws, longer$draws)
  expect_identical(once$ends$states, longer$ends$states)
})
