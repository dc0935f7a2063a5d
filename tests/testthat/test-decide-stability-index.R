test_that("WAASB and ASV of one draw match a hand computation from the papers' formulas", {
  fit <- decide_fit("ammi")
  terms <- term_draws(fit)
  s <- 7
  lambda <- terms$lambda[s, ]
  alpha <- terms$alpha[s, , ]
  n_i <- nrow(alpha)
  waasb <- asv <- numeric(n_i)
  # Olivoto et al. (2019): sum_k |IPCA_ik * EP_k| / sum_k EP_k, with EP_k the share of the
  # interaction explained by term k; Purchase et al. (2000): sqrt((SS1/SS2 * IPCA1)^2 + IPCA2^2).
  ep <- lambda^2 / sum(lambda^2)
  for (i in seq_len(n_i)) {
    ipca <- sqrt(lambda) * alpha[i, ]
    waasb[i] <- sum(abs(ipca * ep)) / sum(ep)
    asv[i] <- sqrt((lambda[1]^2 / lambda[2]^2 * ipca[1])^2 + ipca[2]^2)
  }
  expect_equal(interaction_index(terms, "waasb")[s, ], waasb)
  expect_equal(interaction_index(terms, "asv")[s, ], asv)
  for (index in c("waasb", "asv")) {
    st <- stability_index(fit, index = index, intensity = 0.4)
    draws <- interaction_index(terms, index)
    expect_equal(st$table$mean, colMeans(draws))
    expect_equal(st$table$q95, unname(apply(draws, 2, quantile, 0.95)))
    expect_equal(sum(st$table$prob_stable), 2)
    quad <- st$table[grep("^prob_(better|worse)", names(st$table))]
    expect_equal(unname(rowSums(quad)), rep(1, n_i))
    expect_equal(st$table$performance, unname(colMeans(genotype_mean_draws(fit))))
  }
})

test_that("the average-environment axis orders GGE genotypes as their means, draw by draw", {
  fit <- decide_fit("ammi", model = "gge")
  axis <- average_axis_draws(term_draws(fit))
  centred <- genotype_mean_draws(fit) - stack_draws(fit, "mu")
  # Each draw's projection is the genotype's deviation from the grand mean divided by the
  # length of the average environment's score vector.
  ratio <- centred / axis$performance
  expect_equal(apply(ratio, 1, sd) / abs(rowMeans(ratio)), rep(0, nrow(ratio)),
               tolerance = 1e-8)
  expect_true(all(ratio > 0))
  # Both coordinates make up the genotype's whole score vector.
  terms <- term_draws(fit)
  length2 <- rowSums(sapply(1:2, function(k) (term_slice(terms$alpha, k) * terms$lambda[, k])^2))
  expect_equal(as.vector(axis$performance^2 + axis$index^2), length2)
  st <- stability_index(fit)
  expect_identical(st$index, "aec")
  expect_equal(st$table$mean, unname(colMeans(axis$index)))
})

test_that("stability_index() refuses what it cannot compute", {
  expect_error(stability_index(decide_fit("stability")), "korvane_ammi")
  expect_error(stability_index(decide_fit("ammi", n_terms = 1), index = "asv"), "at least 2")
  expect_no_error(stability_index(decide_fit("ammi", n_terms = 1)))
  expect_error(stability_index(decide_fit("ammi"), index = "aec"), "does not apply")
  expect_error(stability_index(decide_fit("ammi", model = "gge"), index = "waasb"), "ammi")
  expect_error(stability_index(decide_fit("ammi"), index = "cv"), "index")
  expect_error(stability_index(decide_fit("ammi"), intensity = 0), "intensity")
  st <- stability_index(decide_fit("ammi"))
  st$table$q5 <- st$table$q95 + 1
  expect_error(validate_korvane_stability_index(st), "crossed")
})
