# Draws recorded from the samplers before the fitting interface was restructured: the
# same seed must give the same numbers, so any change of the order of the random draws, the
# starting values or the chunking shows up here. They are compared to rounding, not to the
# last bit: another compiler, optimisation level or summation order moves the last digits
# (a changed draw moves the first ones).
pinned_trial <- sim_fit_trial(n_gen = 5, n_env = 4, drop_plots = 3, drop_cells = 2)
pinned_fit <- function(fun, ..., seed) {
  without_unconverged(fun(pinned_trial, "yield", "gen", "env", ..., chains = 2, iter = 40,
                          warmup = 20, thin = 2, seed = seed, progress = FALSE))
}

test_that("AMMI and GGE fits of the augmenting sampler repeat the recorded draws", {
  cases <- list(
    ammi = list(model = "ammi", seed = 101, lse = 101.05368379164369, draws = c(
      11.067736274467817, 0.054251738926845067, 4.1411744387051996, 0.28228627188241939,
      -0.25376819994411498, 0.042571963161771642, 0.35592772380820248, -0.78075384047602037,
      0.82735617005440742, -0.19626733653267639, 9.349117659971494)),
    # Recorded again when the start's first term was oriented by the genotype means:
    # this trial's GGE start is reversed, so its chains run from the mirrored state.
    gge = list(model = "gge", seed = 102, lse = 96.436027326244798, draws = c(
      11.033686238749844, 0.069921651791607545, 4.2751906938832507, 3.5763734239288549,
      -0.34878995780760186, -0.43523581863885702, 0.63649855053111648, 0.32326772472373499,
      0.85311357828726631, 0, 14.066331203628998))
  )
  for (case in cases) {
    fit <- pinned_fit(fit_ammi, n_terms = 2, model = case$model, seed = case$seed,
                      sampler = "augment")
    ch <- fit$draws[[2]]
    got <- c(ch$mu[10], ch$sigma2[10], ch$lambda[10, ], ch$alpha[10, 3, ], ch$gamma[10, 2, ],
             ch$delta[10, 4], ch$tau[10, 1], ch$deviance[10])
    expect_equal(unname(got), case$draws, tolerance = 1e-9, label = case$model)
    expect_equal(sum(fit$pointwise$lse), case$lse, tolerance = 1e-9, label = case$model)
  }
})

# Recorded when the observed-data sampler was written (core move, tau collapsed out of the
# alpha draws, the shrunken start), again when its effect block was drawn with mu and
# conditioned on the sum-to-zero constraint (one more normal per iteration), again when
# its score columns were swept along the ambient coordinates instead of the eigenbasis, and
# again when the row moves of the unscaled scores were added (after the simulation-based
# calibration of validation/sbc.R and the agreement with the augmenting sampler passed);
# with the fixed prior variance of the genotype effects and without cell effects.
test_that("AMMI and GGE fits of the observed-data sampler repeat the recorded draws", {
  cases <- list(
    ammi = list(model = "ammi", variance = "common", lse = 100.33331611215993, draws = c(
      11.165551831079217, 0.067936175940768645, 4.4502830897098802, 0.8640512156501603,
      -0.16368074995010301, 0.057940612720128785, 0.43190356438213923, -0.6077112480189466,
      0.80925861138483202, -0.14831976485567566, 6.5341077553332738)),
    gge = list(model = "gge", variance = "environment", lse = 97.640350474912324, draws = c(
      11.063426620235919, 0.076182231039597134, 4.1691103356303847, 3.7323567956098893,
      -0.20441852824360446, -0.54524733831197614, 0.47008234595381454, 0.47001006666005657,
      0.92186992554879066, 0, 10.389653487263118))
  )
  for (case in cases) {
    fit <- pinned_fit(fit_ammi, n_terms = 2, model = case$model, variance = case$variance,
                      seed = 104, cell_effects = FALSE,
                      priors = ammi_priors(tau_var = 6.25 * stats::var(pinned_trial$yield)))
    expect_identical(fit$sampler, "observed")
    ch <- fit$draws[[2]]
    got <- c(ch$mu[10], as.matrix(ch$sigma2)[10, 1], ch$lambda[10, ], ch$alpha[10, 3, ],
             ch$gamma[10, 2, ], ch$delta[10, 4], ch$tau[10, 1], ch$deviance[10])
    expect_equal(unname(got), case$draws, tolerance = 1e-9, label = case$model)
    expect_equal(sum(fit$pointwise$lse), case$lse, tolerance = 1e-9, label = case$model)
  }
})

test_that("an Eberhart-Russell fit repeats the recorded draws", {
  # recorded under the deviation-variance prior's former default scale, v / 100
  fit <- pinned_fit(fit_stability, model = "eberhart_russell", seed = 103,
                    priors = stability_priors(s2_d = stats::var(pinned_trial$yield) / 100))
  ch <- fit$draws[[2]]
  got <- c(ch$mu[10], ch$sigma2[10], ch$g[10, 2], ch$h[10, 3], ch$b[10, 4], ch$sd2[10, 5],
           ch$d[10, 1, 2], ch$deviance[10])
  expect_equal(unname(got), c(
    11.258499755255796, 0.2866122530206921, -0.035679031460076269, 1.7727456878294863,
    0.15405560921632441, 3.8788311284160897, 0.023021742675343793, 53.8746079133957),
    tolerance = 1e-9)
  expect_equal(sum(fit$pointwise$lse), 97.724253468400562, tolerance = 1e-9)
})
