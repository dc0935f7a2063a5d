# The stability sampler draws g, h and b with a linear-cost factorisation of the contrast
# precision; these tests re-derive its iterations with the dense algorithm in R
# (helper-stab.R).

stab_case <- function(I, J, seed, empty = 0) {
  set.seed(seed)
  cell_n <- matrix(sample(1:3, I * J, replace = TRUE), I, J)
  if (empty > 0) cell_n[sample(I * J, empty)] <- 0
  mean <- 5 + outer(rnorm(I), rnorm(J, 0, 2), "+") + outer(rnorm(I, 0, 0.3), rnorm(J))
  y_sum <- cell_n * mean + sqrt(cell_n) * rnorm(I * J)
  y_ss <- y_sum^2 / pmax(cell_n, 1) + cell_n * rexp(I * J)
  y_sum[cell_n == 0] <- 0
  y_ss[cell_n == 0] <- 0
  list(sum = y_sum, ss = y_ss, n = cell_n)
}

stab_priors_perf <- list(mu_var = 100, g_var = 10, h_var = 10, b_var = 1, nu = 2, s2 = 0.5,
                         nu_d = 3, s2_d = 0.2)

expect_stab_matches_dense <- function(cs, kind, inits, pr = stab_priors_perf, n_iter = 2,
                                      seed = 99) {
  set.seed(seed)
  res <- korvane:::kor_stab(cs$sum, cs$ss, cs$n, as.integer(kind), pr, inits,
                            as.integer(n_iter), rep(1L, n_iter), numeric(0), integer(0), FALSE)
  set.seed(seed)
  ref <- ref_stab(cs, kind, n_iter, priors = pr, inits = inits)
  for (t in seq_len(n_iter)) {
    st <- ref[[t]]
    expect_equal(res$mu[t, 1], st$mu, tolerance = 1e-9)
    expect_equal(res$g[t, ], st$g, tolerance = 1e-9)
    expect_equal(res$h[t, ], st$h, tolerance = 1e-9)
    expect_equal(res$b[t, ], st$b, tolerance = 1e-9)
    expect_equal(res$d[t, ], as.vector(st$d), tolerance = 1e-9)
    expect_equal(res$sigma2[t, 1], st$sigma2, tolerance = 1e-9)
    expect_equal(res$sd2[t, ], st$sd2, tolerance = 1e-9)
  }
  invisible(res)
}

test_that("stability iterations equal the dense contrast solves, all three kinds", {
  cs <- stab_case(60, 7, seed = 1, empty = 25)
  set.seed(2)
  for (kind in 1:3) {
    inits <- list(mu = 0, sigma2 = 0.8, g = rnorm(60), h = rnorm(7), b = rnorm(60, 0, 0.2),
                  sd2 = if (kind == 1) 0.3 else rexp(60, 3))
    expect_stab_matches_dense(cs, kind, inits)
  }
})

test_that("degenerate starting values: zero slopes and column effects, empty rows", {
  cs <- stab_case(45, 5, seed = 3)
  cs$n[c(4, 30), ] <- 0  # two genotypes never observed: zero weight, prior only
  cs$sum[c(4, 30), ] <- 0
  cs$ss[c(4, 30), ] <- 0
  inits <- list(mu = 0, sigma2 = 1, g = numeric(45), h = numeric(5), b = numeric(45),
                sd2 = rep(0.5, 45))
  # h = 0 makes every slope weight zero in the first b draw.
  expect_stab_matches_dense(cs, 3, inits)
  # Weights of wildly different size: precise cells next to a huge deviation variance.
  inits$sd2 <- c(rep(1e-6, 20), rep(1e4, 25))
  expect_stab_matches_dense(cs, 3, inits)
})

test_that("an ill-conditioned contrast precision takes the dense path and still matches", {
  # A prior variance of 1e12 with weights near 1e4 puts cond(P) beyond what the structured
  # factor accepts.
  cs <- stab_case(30, 4, seed = 5)
  pr <- stab_priors_perf
  pr$g_var <- 1e12
  inits <- list(mu = 0, sigma2 = 1e-4, g = numeric(30), h = rnorm(4), b = numeric(30),
                sd2 = rep(1e-5, 30))
  expect_stab_matches_dense(cs, 3, inits, pr = pr, n_iter = 1)
})

test_that("effects drawn in the structured form sum to zero", {
  cs <- stab_case(200, 6, seed = 8, empty = 40)
  inits <- list(mu = 0, sigma2 = 1, g = rnorm(200), h = rnorm(6), b = rnorm(200, 0, 0.1),
                sd2 = rep(0.2, 200))
  set.seed(4)
  res <- korvane:::kor_stab(cs$sum, cs$ss, cs$n, 3L, stab_priors_perf, inits, 3L,
                            rep(1L, 3), numeric(0), integer(0), FALSE)
  expect_lt(max(abs(rowSums(res$g))), 1e-9)
  expect_lt(max(abs(rowSums(res$b))), 1e-9)
  expect_lt(max(abs(rowSums(res$h))), 1e-9)
})
