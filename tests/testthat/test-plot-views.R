built_layer <- function(p, geom) {
  b <- ggplot2::ggplot_build(p)
  hits <- which(vapply(p$layers, function(l) inherits(l$geom, geom), logical(1)))
  lapply(hits, function(k) b$data[[k]])
}
shown_labels <- function(p) {
  labs <- unlist(lapply(built_layer(p, "GeomTextRepel"), function(d) as.character(d$label)))
  labs[nzchar(labs)]
}
axis_labels <- function(p, axis = "y") {
  ggplot2::ggplot_build(p)$layout$panel_params[[1]][[axis]]$get_labels()
}

test_that("every new view builds on an 80 x 34 trial, AMMI and GGE", {
  ammi <- big_fit("ammi")
  gge <- big_fit("gge")
  for (type in c("biplot", "ammi1", "which_won_where", "mean_stability")) {
    expect_no_error(ggplot2::ggplot_build(plot(ammi, type = type)))
  }
  for (type in c("biplot", "which_won_where", "mean_stability", "discriminativeness")) {
    expect_no_error(ggplot2::ggplot_build(plot(gge, type = type)))
  }
  expect_error(plot(ammi, type = "discriminativeness"), "model = \"gge\"")
})

test_that("a crowded biplot labels the best genotypes and the chosen ones, without ellipses", {
  fit <- big_fit("ammi")
  means <- colMeans(genotype_mean_draws(fit))
  best <- names(sort(means, decreasing = TRUE))[1:10]
  p <- plot(fit, labels = character(0))
  expect_setequal(shown_labels(p), best)
  paths <- built_layer(p, "GeomPath")
  expect_identical(sum(vapply(paths, nrow, integer(1))), 0L)
  chosen <- names(sort(means))[1:2]
  expect_setequal(shown_labels(plot(fit, labels = chosen, top = 3)),
                  c(best[1:3], chosen))
  ell <- built_layer(plot(fit, ellipses = "genotypes"), "GeomPath")
  expect_identical(sum(vapply(ell, function(d) length(unique(d$group)), integer(1))), 80L)
  expect_setequal(shown_labels(plot(fit, type = "ammi1", labels = chosen, top = 0)), chosen)
  expect_error(plot(fit, labels = "G999"), "G999")
  expect_error(plot(fit, top = -1), "top")
  expect_match(p$labels$x, "of the 2 fitted interaction terms")
  expect_match(plot(big_fit("gge"))$labels$x, "fitted G \\+ GE terms")
})

test_that("heatmaps mark the untested cells and name each genotype with its tested count", {
  fit <- big_fit("ammi")
  untested <- sum(fit$data$cell_n == 0)
  expect_gt(untested, 0)
  sup <- prob_superior(fit)
  p <- plot(sup, type = "environment")
  crosses <- built_layer(p, "GeomPoint")
  expect_identical(nrow(crosses[[1]]), untested)
  labs <- axis_labels(p)
  expect_length(labs, 80)
  counts <- rowSums(fit$data$cell_n > 0)
  expect_setequal(labs, sprintf("%s (%d/34)", fit$data$genotypes, counts))
  expect_true(all(grepl("\\(\\d+/34\\)$", axis_labels(plot(rank_probabilities(fit))))))
  expect_true(all(grepl("\\(\\d+/34\\)$", axis_labels(plot(sup)))))
  won <- which_won_where(fit)
  map <- plot(won)
  rows <- levels(map$data$genotype)
  expect_true(all(won$winner$winner %in% rows))
  expect_lt(length(rows), 80)
  expect_identical(nrow(built_layer(map, "GeomPoint")[[1]]), sum(!won$tested[rows, ]))
})

test_that("the overall probability plot runs each line from zero to its own point", {
  sup <- prob_superior(decide_fit("stability"))
  p <- plot(sup)
  seg <- built_layer(p, "GeomSegment")[[1]]
  pts <- built_layer(p, "GeomPoint")[[1]]
  expect_equal(seg$y, seg$yend)
  expect_equal(seg$xend, pts$x)
  expect_equal(seg$y, pts$y)
  expect_true(all(seg$x == 0))
  expect_identical(length(unique(round(pts$y, 6))), nrow(pts))
})

test_that("the GGE polygon view rings the biplot with the most probable winner by direction", {
  fit <- big_fit("gge")
  won <- winner_by_direction(term_draws(fit), n_directions = 90)
  expect_equal(unname(colSums(won$probability)), rep(1, 90))
  # A direction's winner has the largest projection in each draw: check one draw by hand.
  terms <- term_draws(fit)
  one <- list(lambda = terms$lambda[5, , drop = FALSE], alpha = terms$alpha[5, , , drop = FALSE])
  single <- winner_by_direction(one, n_directions = 90)
  g <- cbind(sqrt(terms$lambda[5, 1]) * terms$alpha[5, , 1],
             sqrt(terms$lambda[5, 2]) * terms$alpha[5, , 2])
  best <- apply(g %*% rbind(cos(single$angle), sin(single$angle)), 2, which.max)
  expect_identical(unname(apply(single$probability, 2, which.max)), best)
  p <- plot(fit, type = "which_won_where")
  ring <- built_layer(p, "GeomPolygon")[[1]]
  expect_identical(length(unique(ring$group)), 360L)
  rays <- built_layer(p, "GeomSegment")[[1]]
  hull <- built_layer(p, "GeomPolygon")[[2]]
  expect_identical(nrow(rays), nrow(hull))
})

test_that("the GGE environment view measures vectors against the average environment", {
  fit <- decide_fit("ammi", model = "gge")
  terms <- term_draws(fit)
  ev <- environment_evaluation_draws(terms)
  s <- 3
  e <- sweep(terms$gamma[s, , ], 2, terms$lambda[s, ], `*`)
  avg <- colMeans(e)
  expect_equal(ev$discrimination[s, ], sqrt(rowSums(e^2)), ignore_attr = TRUE)
  expect_equal(ev$representativeness[s, ],
               as.vector(e %*% avg) / (sqrt(rowSums(e^2)) * sqrt(sum(avg^2))), ignore_attr = TRUE)
  tab <- environment_evaluation(fit)
  expect_true(all(abs(tab$representativeness) <= 1))
  expect_identical(tab$environment, fit$data$environments)
})

test_that("labels name genotypes and environments alike in every view that labels", {
  fit <- decide_fit("ammi")
  gge <- decide_fit("ammi", model = "gge")
  g <- fit$data$genotypes[2]
  e <- fit$data$environments[3]
  expect_setequal(shown_labels(plot(fit, labels = c(g, e), top = 0)), c(g, e))
  expect_setequal(shown_labels(plot(fit, type = "ammi1", labels = c(g, e), top = 1)),
                  c(g, e, names(which.max(colMeans(genotype_mean_draws(fit))))))
  expect_setequal(shown_labels(plot(gge, type = "discriminativeness", labels = c(g, e))), e)
  expect_setequal(shown_labels(plot(fit, type = "mean_stability", labels = g, top = 0)), g)
  stab <- built_layer(plot(decide_fit("stability"), labels = g, top = 0), "GeomLabelRepel")
  expect_identical(as.character(stab[[1]]$label), g)
  refused <- list(
    list(function() plot(fit, labels = "nowhere"), "nowhere"),
    list(function() plot(fit, labels = 3), "character vector"),
    list(function() plot(fit, type = "mean_stability", labels = e), e),
    list(function() plot(decide_fit("stability"), labels = e), e),
    list(function() plot(stability_index(fit), labels = NA_character_), "character vector"))
  for (case in refused) expect_error(case[[1]](), case[[2]], fixed = TRUE)
  expect_error(plot(prob_superior(fit), labels = g), "no argument")
})
