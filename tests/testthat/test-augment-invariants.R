# Properties every stored draw must have, whatever the configuration.

test_that("every stored draw has ordered sizes, orthonormal centred scores and centred effects", {
  cases <- list(
    list(I = 6, J = 5, Q = 2, by_col = FALSE, hold = FALSE, miss = 0),
    list(I = 6, J = 5, Q = 2, by_col = TRUE, hold = FALSE, miss = 6),
    list(I = 4, J = 6, Q = 3, by_col = FALSE, hold = FALSE, miss = 4),  # I - 1 = Q
    list(I = 6, J = 3, Q = 2, by_col = FALSE, hold = FALSE, miss = 0),  # J - 1 = Q
    list(I = 5, J = 3, Q = 3, by_col = FALSE, hold = TRUE, miss = 0),   # hold_tau, Q = J
    list(I = 5, J = 2, Q = 2, by_col = TRUE, hold = TRUE, miss = 2)
  )
  for (cs in cases) {
    set.seed(3)
    d <- noise_trial(cs$I, cs$J, 2, missing = cs$miss)
    # Starting scores that are neither orthonormal nor centred.
    ini <- ammi_inits(cs$I, cs$J, cs$Q, cs$by_col, cs$hold,
                      alpha = matrix(rnorm(cs$I * cs$Q, 1), cs$I),
                      gamma = matrix(rnorm(cs$J * cs$Q, 1), cs$J))
    out <- run_augment(d, 2, cs$Q, routine_priors(cs$I, cs$J, tau_mean = rnorm(cs$I)), ini, 60,
                    cs$by_col, cs$hold)
    expect_valid_draws(out, cs$I, cs$J, cs$Q, cs$hold)
    expect_centred_effects(out, cs$I, cs$J, cs$by_col, cs$hold)
  }
})

test_that("sign alignment flips a term without changing the fit", {
  for (by_col in c(FALSE, TRUE)) {
    set.seed(5)
    d <- noise_trial(5, 4, 2)
    pri <- routine_priors(5, 4)
    ini <- ammi_inits(5, 4, 1, by_col)
    set.seed(9)
    free <- run_augment(d, 2, 1, pri, ini, 1, by_col)
    # A reference opposite to the draw forces the flip.
    ref <- -matrix(free$alpha[1, , ], 5, 1)
    set.seed(9)
    aligned <- run_augment(d, 2, 1, pri, ini, 1, by_col, align = TRUE, alpha_ref = ref)
    expect_equal(aligned$scalar, free$scalar)
    expect_equal(aligned$deviance, free$deviance)
    expect_equal(aligned$alpha, -free$alpha)
    expect_equal(aligned$gamma, -free$gamma)

    ref <- random_scores(5, 2)
    set.seed(9)
    long <- run_augment(d, 2, 2, pri, ammi_inits(5, 4, 2, by_col), 50, by_col, align = TRUE,
                     alpha_ref = ref)
    expect_true(all(apply(long$alpha, 1, function(a) colSums(ref * a)) >= 0))
  }
})
