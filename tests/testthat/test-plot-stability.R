test_that("stability views build and show the line of average stability", {
  fit <- decide_fit("stability")
  b <- ggplot2::ggplot_build(plot(fit))
  expect_true(any(vapply(b$data, function(d) "xintercept" %in% names(d) && any(d$xintercept == 1),
                         logical(1))))
  expect_s3_class(plot(fit, type = "deviation"), "ggplot")
  expect_no_error(ggplot2::ggplot_build(plot(fit, type = "deviation")))
  fw <- decide_fit("stability", model = "finlay_wilkinson")
  expect_no_error(ggplot2::ggplot_build(plot(fw, type = "deviation")))
  expect_error(plot(fit, type = "biplot"), "type")
})

test_that("mean-slope data pair each genotype's mean with its slope", {
  fit <- decide_fit("stability")
  d <- mean_slope_data(genotype_mean_draws(fit), stability_draws(fit)$slope, 0.9)
  expect_identical(d$label, fit$data$genotypes)
  expect_equal(d$x, unname(colMeans(stability_draws(fit)$slope)))
  expect_true(all(d$x_lower < d$x & d$x < d$x_upper))
})

test_that("plots of probabilities of superiority build, and pairwise needs its matrix", {
  sup <- prob_superior(decide_fit("stability"), pairwise = TRUE)
  for (type in c("overall", "environment", "pairwise")) {
    expect_no_error(ggplot2::ggplot_build(plot(sup, type = type)))
  }
  expect_error(plot(prob_superior(decide_fit("ammi")), type = "pairwise"), "pairwise = TRUE")
})

test_that("plot methods refuse the wrong kind of fit", {
  expect_error(ammi_biplot(decide_fit("stability"), 0.9, NULL), "korvane_ammi")
  expect_error(mean_slope_plot(decide_fit("ammi"), 0.9), "korvane_stability")
})
