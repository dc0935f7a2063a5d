builds <- function(p) {
  expect_s3_class(p, "ggplot")
  expect_no_error(b <- ggplot2::ggplot_build(p))
  invisible(b)
}

layer_labels <- function(built) {
  labs <- unlist(lapply(built$data, function(d) if ("label" %in% names(d)) as.character(d$label)))
  labs[nzchar(labs)]
}

test_that("every AMMI view builds", {
  fit <- decide_fit("ammi")
  for (type in c("biplot", "ammi1", "trace", "lambda")) builds(plot(fit, type = type))
  builds(plot(decide_fit("ammi", variance = "environment"), type = "trace"))
})

test_that("the biplot places every genotype and environment at its mean scaled score", {
  fit <- decide_fit("ammi")
  terms <- term_draws(fit)
  d <- biplot_data(terms, 0.9)
  expected <- colMeans(sqrt(terms$lambda[, 2]) * terms$gamma[, , 2])
  env <- d$points[d$points$kind == "environment", ]
  expect_equal(env$y, unname(expected))
  expect_identical(env$label, fit$data$environments)
  expect_setequal(unique(paste(d$ellipses$kind, d$ellipses$label)),
                  paste(d$points$kind, d$points$label))
  expect_equal(sum(d$share), 1)
})

test_that("the biplot draws the ellipses asked for", {
  fit <- decide_fit("ammi")
  paths <- function(p) {
    b <- ggplot2::ggplot_build(p)
    sum(vapply(b$data, function(d) if ("group" %in% names(d) && nrow(d) > 100) length(unique(d$group)) else 0L, integer(1)))
  }
  n_i <- length(fit$data$genotypes)
  n_j <- length(fit$data$environments)
  expect_identical(paths(plot(fit)), as.integer(n_i + n_j))
  expect_identical(paths(plot(fit, ellipses = "genotypes")), as.integer(n_i))
  expect_identical(paths(plot(fit, ellipses = "none")), 0L)
})

test_that("a credible ellipse holds the stated share of normal draws", {
  set.seed(2)
  z <- matrix(rnorm(20000), ncol = 2) %*% chol(matrix(c(4, 1.5, 1.5, 1), 2)) +
    rep(c(3, -1), each = 10000)
  for (prob in c(0.5, 0.9)) {
    e <- credible_ellipse(z, prob, n_points = 400)
    inside <- sp_inside(z, e)
    expect_equal(mean(inside), prob, tolerance = 0.02, info = prob)
  }
  expect_null(credible_ellipse(z[1:2, ], 0.9))
})

test_that("only the chosen environments are labelled, and unknown ones are refused", {
  fit <- decide_fit("ammi")
  keep <- fit$data$environments[2:3]
  for (type in c("biplot", "ammi1")) {
    labs <- layer_labels(builds(plot(fit, type = type, labels = keep)))
    expect_setequal(labs, c(fit$data$genotypes, keep))
    labs0 <- layer_labels(builds(plot(fit, type = type, labels = character(0))))
    expect_setequal(labs0, fit$data$genotypes)
  }
  expect_error(plot(fit, labels = "nowhere"), "nowhere")
  expect_error(plot(fit, ellipses = "some"), "ellipses")
  expect_error(plot(fit, probs = 1), "probs")
  expect_error(plot(fit, type = "pie"), "type")
})

test_that("trace data split the stacked draws into chains", {
  fit <- decide_fit("ammi")
  d <- trace_data(fit)
  n_draws <- length(main_effect_draws(fit)$mu)
  expect_identical(levels(d$parameter), c("mu", "lambda[PC1]", "lambda[PC2]", "sigma2"))
  expect_equal(as.vector(table(d$chain)), rep(4 * n_draws / 2, 2))
  mu <- d[d$parameter == "mu", ]
  expect_equal(mu$value[mu$chain == 2 & mu$draw == 1], main_effect_draws(fit)$mu[n_draws / 2 + 1])
})

test_that("views that need interaction terms say so on fits without enough", {
  one <- decide_fit("ammi", n_terms = 1)
  expect_error(plot(one, type = "biplot"), "at least 2")
  builds(plot(one, type = "ammi1"))
  builds(plot(one, type = "lambda"))
  expect_error(plot(decide_fit("ammi", n_terms = 0), type = "lambda"), "at least 1")
})
