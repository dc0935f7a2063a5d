test_that("both routines run a small trial and return their documented lists", {
  cs <- matrix(1:6, 2, 3) * 2; cn <- matrix(2, 2, 3); css <- cs^2 / 2
  priors <- list(mu_mean = 0, mu_var = 10, tau_var = 10, delta_var = 10, lambda_mean = 0,
                 lambda_var = 10, nu = 1, tau_mean = c(0, 0), delta_mean = c(0, 0, 0), s2 = 1)
  inits <- list(sigma2 = 1, lambda = numeric(0), alpha = matrix(0, 2, 0), gamma = matrix(0, 3, 0))
  res <- korvane:::kor_gibbs(cs, css, cn, 2L, 0L, FALSE, FALSE, priors, inits, matrix(0, 0, 0),
                             FALSE, 3L, c(1L, 1L, 1L), numeric(0), numeric(0), FALSE)
  expect_named(res, c("scalar", "alpha", "gamma", "deviance", "lse", "lmean", "lm2", "accept"))
  stab_priors <- list(mu_var = 10, g_var = 10, h_var = 10, b_var = 1, nu = 1, s2 = 1,
                      nu_d = 1, s2_d = 1)
  stab_inits <- list(mu = 0, sigma2 = 1, g = c(0, 0), h = c(0, 0, 0), b = c(0, 0), sd2 = c(1, 1))
  kind <- korvane:::model_info("eberhart_russell")$kind
  res <- korvane:::kor_stab(cs, css, cn, kind, stab_priors, stab_inits, 3L, c(1L, 1L, 1L),
                            numeric(0), integer(0), FALSE)
  expect_named(res, c("mu", "sigma2", "g", "h", "b", "sd2", "d", "deviance", "lse", "lmean", "lm2"))
})
