# What every decision result offers besides its print(): a tidy data frame, and the
# checks of the interval levels its functions take.

test_that("each decision result's data frame has one row per unit and agrees with it", {
  fit <- decide_fit("ammi")
  n_i <- length(fit$data$genotypes)
  n_j <- length(fit$data$environments)
  sup <- prob_superior(fit)
  won <- which_won_where(fit)
  mega <- mega_environments(won)
  ranks <- rank_probabilities(fit, environment = "E3")
  index <- stability_index(fit, probs = 0.8)
  frames <- list(
    list(x = sup, rows = n_i, cols = names(sup$overall)),
    list(x = won, rows = n_i * n_j,
         cols = c("environment", "genotype", "prob", "winner", "tested")),
    list(x = mega, rows = n_j, cols = c(names(mega$environments), "n_environments",
                                        "prob_all", "prob_same")),
    list(x = ranks, rows = n_i, cols = c("genotype", "environment", names(ranks$ranks)[-1])),
    list(x = index, rows = n_i, cols = c("genotype", "index", names(index$table)[-1])))
  for (case in frames) {
    tidy <- as.data.frame(case$x)
    expect_identical(dim(tidy), c(case$rows, length(case$cols)), info = class(case$x))
    expect_identical(names(tidy), case$cols, info = class(case$x))
  }
  expect_equal(as.data.frame(sup)[names(sup$overall)], sup$overall, ignore_attr = TRUE)
  w <- as.data.frame(won)
  expect_identical(w$prob, as.vector(won$probability))
  expect_identical(w$genotype[w$winner], won$winner$winner)
  expect_identical(w$environment[w$winner], won$winner$environment)
  expect_identical(w$tested, as.vector(won$tested))
  m <- as.data.frame(mega)
  group <- match(m$mega_environment, mega$groups$mega_environment)
  expect_identical(m$prob_all, mega$groups$prob_all[group])
  expect_identical(m$winner, mega$groups$winner[group])
  r <- as.data.frame(ranks)
  expect_identical(r$environment, rep("E3", n_i))
  expect_identical(r$expected_rank, ranks$ranks$expected_rank)
  expect_true(all(is.na(as.data.frame(rank_probabilities(fit))$environment)))
  s <- as.data.frame(index)
  expect_identical(c(s$q10, s$performance_q90), c(index$table$q10, index$table$performance_q90))
})

# Held-out scores with known predictive distribution functions: of the 20 cells, the
# central interval of level p holds those with |pit - 1/2| <= p / 2.
known_check <- function(pit = (1:20 - 0.5) / 20, plot_pit = rep(pit, each = 2)) {
  cells <- data.frame(fold = rep(1:4, 5), cell = 1:20, n = 2, observed = pit,
                      predicted = 0.5, lpd = -pit, pit = pit)
  plots <- data.frame(fold = rep(cells$fold, each = 2), cell = rep(1:20, each = 2),
                      y = plot_pit, pit = plot_pit)
  korvane:::new_cv_check(cells, plots, c(0.5, 0.9), c(rep(1:4, 5), 0L), seed = 1)
}

test_that("a held-out check counts coverage, tabulates it and plots it", {
  check <- known_check()
  tidy <- as.data.frame(check)
  expect_identical(tidy$unit, rep(c("cells", "plots"), each = 2))
  expect_equal(tidy$coverage, c(10, 18, 10, 18) / 20)
  expect_identical(tidy$n, c(20L, 20L, 40L, 40L))
  expect_equal(tidy$se, sqrt(c(0.25, 0.09) / rep(c(20, 40), each = 2)))
  expect_identical(check$summary$n_cells, 20L)
  points <- function(p) {
    layer <- which(vapply(p$layers, function(l) inherits(l$geom, "GeomPoint"), logical(1)))
    ggplot2::ggplot_build(p)$data[[layer]]
  }
  expect_equal(sort(points(plot(check))$y), sort(tidy$coverage))
  expect_equal(points(plot(check, type = "errors"))$y, check$cells$observed)
  expect_error(plot(check, type = "pit"), "type")
  expect_error(plot(check, probs = 0.9), "no argument")
  broken <- check
  broken$cells$pit[1] <- 1.5
  expect_error(korvane:::validate_cv_check(broken), "cells")
  broken <- check
  broken$folds <- broken$folds[-1]
  expect_error(plot(broken), "folds")
})

test_that("interval levels are checked alike wherever they are taken", {
  fit <- decide_fit("ammi")
  one_level <- list(plot = function(p) plot(fit, probs = p),
                    mean_slope = function(p) plot(decide_fit("stability"), probs = p),
                    ranks = function(p) rank_probabilities(fit, probs = p),
                    index = function(p) stability_index(fit, probs = p))
  levels <- list(predict = function(p) predict(fit, probs = p),
                 cv_check = function(p) cv_check(fit, probs = p))
  for (name in names(one_level)) {
    expect_error(one_level[[name]](c(0.5, 0.9)), "one interval level", info = name)
  }
  for (name in names(c(one_level, levels))) {
    f <- c(one_level, levels)[[name]]
    expect_error(f(1), "strictly between 0 and 1", info = name)
    expect_error(f("0.9"), "`probs`", info = name)
  }
  for (name in names(levels)) {
    expect_error(levels[[name]](c(0.05, 0.95)), "use `probs = 0.9`", info = name)
    expect_error(levels[[name]](c(0.025, 0.5, 0.975)), "probs = 0.95", info = name)
  }
  expect_named(predict(fit, probs = c(0.5, 0.9)),
               c("genotype", "environment", "mean", "sd", "q5", "q25", "q75", "q95"))
})
