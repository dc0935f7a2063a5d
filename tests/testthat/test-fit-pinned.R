# Draws recorded from the samplers before the fitting interface was restructured: the
# same seed must give the same numbers to the last bit, so any change of the order of the
# random draws, the starting values or the chunking shows up here.
pinned_trial <- sim_fit_trial(n_gen = 5, n_env = 4, drop_plots = 3, drop_cells = 2)
pinned_fit <- function(fun, ..., seed) {
  fun(pinned_trial, "yield", "gen", "env", ..., chains = 2, iter = 40, warmup = 20,
      thin = 2, seed = seed, progress = FALSE)
}

test_that("AMMI and GGE fits repeat the recorded draws exactly", {
  cases <- list(
    ammi = list(model = "ammi", seed = 101, lse = 101.05368379166518, draws = c(
      11.067736274469063, 0.054251738926645018, 4.1411744387033993, 0.28228627189383809,
      -0.25376819994365096, 0.042571963164676402, 0.35592772380671811, -0.78075384047712793,
      0.82735617005274953, -0.19626733652969292, 9.3491176598960877)),
    gge = list(model = "gge", seed = 102, lse = 97.626831908791274, draws = c(
      11.02376515887237, 0.057731855124436307, 4.5072159429916754, 3.4998842929039959,
      0.40553828630991917, -0.42827305553527867, -0.64913797678500407, 0.23895622643847919,
      0.83755377921783636, 0, 5.1328608252864143))
  )
  for (case in cases) {
    fit <- pinned_fit(fit_ammi, n_terms = 2, model = case$model, seed = case$seed)
    ch <- fit$draws[[2]]
    got <- c(ch$mu[10], ch$sigma2[10], ch$lambda[10, ], ch$alpha[10, 3, ], ch$gamma[10, 2, ],
             ch$delta[10, 4], ch$tau[10, 1], ch$deviance[10])
    expect_identical(unname(got), case$draws, label = case$model)
    expect_identical(sum(fit$pointwise$lse), case$lse, label = case$model)
  }
})

test_that("an Eberhart-Russell fit repeats the recorded draws exactly", {
  fit <- pinned_fit(fit_stability, model = "eberhart_russell", seed = 103)
  ch <- fit$draws[[2]]
  got <- c(ch$mu[10], ch$sigma2[10], ch$g[10, 2], ch$h[10, 3], ch$b[10, 4], ch$sd2[10, 5],
           ch$d[10, 1, 2], ch$deviance[10])
  expect_identical(unname(got), c(
    11.258499755255796, 0.2866122530206906, -0.035679031460076623, 1.7727456878294867,
    0.15405560921632344, 3.8788311284160906, 0.023021742675344292, 53.874607913395494))
  expect_identical(sum(fit$pointwise$lse), 97.724253468400605)
})
