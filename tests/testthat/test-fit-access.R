test_that("AMMI accessors stack chains and rebuild the cell means with labels", {
  for (variance in c("common", "environment")) {
    fit <- fake_fit("ammi", variance = variance)
    expect_silent(korvane:::validate_korvane_fit(fit))
    cm <- korvane:::cell_mean_draws(fit)
    expect_identical(dimnames(cm), list(NULL, fit$data$genotypes, fit$data$environments))
    # draw 5 is chain 2's second draw
    ch <- fit$draws[[2]]
    i <- 3; j <- 2
    direct <- ch$mu[2] + ch$tau[2, i] + ch$delta[2, j] +
      sum(ch$lambda[2, ] * ch$alpha[2, i, ] * ch$gamma[2, j, ])
    expect_equal(cm[5, i, j], direct, ignore_attr = TRUE)
    expect_equal(korvane:::genotype_mean_draws(fit)[5, i], mean(cm[5, i, ]), ignore_attr = TRUE)
    expect_equal(korvane:::environment_mean_draws(fit)[5, "E2"], mean(cm[5, , "E2"]), ignore_attr = TRUE)
    terms <- korvane:::term_draws(fit)
    expect_identical(dimnames(terms$alpha), list(NULL, fit$data$genotypes, c("PC1", "PC2")))
    expect_identical(dim(terms$gamma), c(6L, 3L, 2L))
    expect_equal(terms$lambda[4:6, ], fit$draws[[2]]$lambda, ignore_attr = TRUE)
    main <- korvane:::main_effect_draws(fit)
    expect_equal(main$mu, c(fit$draws[[1]]$mu, fit$draws[[2]]$mu))
    expect_identical(colnames(main$environment), fit$data$environments)
    s2 <- korvane:::sigma2_draws(fit)
    if (variance == "common") expect_length(s2, 6) else
      expect_identical(colnames(s2), fit$data$environments)
  }
  expect_error(korvane:::stability_draws(fake_fit("ammi")), "fit_stability")
})

test_that("stability accessors add the deviation only where the trial has data", {
  for (model in c("eberhart_russell", "finlay_wilkinson")) {
    fit <- fake_fit("stability", model = model)
    expect_silent(korvane:::validate_korvane_fit(fit))
    cm <- korvane:::cell_mean_draws(fit)
    empty <- which(fit$data$cell_n == 0, arr.ind = TRUE)[1, ]
    full <- c(1, 1)
    ch <- fit$draws[[1]]
    line <- function(i, j) ch$mu[3] + ch$g[3, i] + (1 + ch$b[3, i]) * ch$h[3, j]
    expect_equal(cm[3, full[1], full[2]], line(1, 1) + ch$d[3, 1, 1], ignore_attr = TRUE)
    expect_equal(cm[3, empty[1], empty[2]], line(empty[1], empty[2]), ignore_attr = TRUE)
    st <- korvane:::stability_draws(fit)
    expect_identical(dim(st$sd2), c(6L, 4L))
    expect_identical(colnames(st$slope), fit$data$genotypes)
    expect_equal(st$slope[1:3, ], 1 + ch$b, ignore_attr = TRUE)
    expect_equal(korvane:::main_effect_draws(fit)$genotype[1:3, ], ch$g, ignore_attr = TRUE)
  }
  expect_error(korvane:::term_draws(fake_fit("stability")), "fit_ammi")
})

test_that("the accessors dispatch on the fit's class also when called from outside", {
  for (fit in list(fake_fit("ammi"), fake_fit("stability"))) {
    outside <- list2env(list(fit = fit), parent = globalenv())
    expect_identical(evalq(korvane:::cell_mean_draws(fit), outside),
                     korvane:::cell_mean_draws(fit))
    expect_identical(evalq(korvane:::model_title(fit), outside), korvane:::model_title(fit))
  }
})
