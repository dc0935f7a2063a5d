test_that("bad input stops before sampling with an error naming the argument", {
  d <- sim_fit_trial(n_gen = 4, n_env = 3)
  one_gen <- d[d$gen == "G1", ]
  one_env <- d[d$env == "E1", ]
  text_y <- transform(d, yield = as.character(yield))
  dup_rep <- rbind(d, d[1, ])
  no_label <- d
  no_label$gen[2] <- NA
  inf_y <- d
  inf_y$yield[1] <- Inf
  short_run <- list(d, "yield", "gen", "env", chains = 1, iter = 4, warmup = 2,
                    progress = FALSE)
  a <- function(...) do.call(fit_ammi, utils::modifyList(short_run, list(...)))
  s <- function(...) do.call(fit_stability, utils::modifyList(short_run, list(...)))
  cases <- list(
    list(quote(fit_ammi(d, "yeild", "gen", "env")), "`response`.*not in.*Did you mean.*yield"),
    list(quote(fit_stability(d, "yield", "genotype", "env")), "`genotype`.*genotype"),
    list(quote(fit_ammi(d, "yield", 2, "env")), "`genotype` must be one column name"),
    list(quote(fit_ammi(as.matrix(d), "yield", "gen", "env")), "`data` must be a data frame"),
    list(quote(fit_ammi(text_y, "yield", "gen", "env")), "must be numeric"),
    list(quote(fit_ammi(inf_y, "yield", "gen", "env")), "infinite"),
    list(quote(fit_ammi(no_label, "yield", "gen", "env")), "\"gen\" has missing labels"),
    list(quote(fit_ammi(one_gen, "yield", "gen", "env")), "two genotypes.*`genotype`"),
    list(quote(fit_stability(one_env, "yield", "gen", "env")), "two environments.*`environment`"),
    list(quote(fit_ammi(one_env, "yield", "gen", "env", variance = "environment")),
         "variance = \"environment\".*two environments"),
    list(quote(a(n_terms = 3)), "`n_terms` = 3 is too large.*largest allowed.* is 2"),
    list(quote(a(n_terms = 4, model = "gge")), "largest allowed.*\"gge\".* is 3"),
    list(quote(a(n_terms = 0, model = "gge")), "`n_terms` must be a whole number of at least 1"),
    list(quote(a(n_rep = 1)), "2 plots, more than `n_rep` = 1"),
    list(quote(fit_ammi(dup_rep, "yield", "gen", "env", replicate = "rep")), "`replicate`"),
    list(quote(a(model = "ammi3")), "`model` must be one of"),
    list(quote(s(model = "shukla72")), "`model` must be one of"),
    list(quote(a(variance = "site")), "`variance` must be one of"),
    list(quote(a(iter = 0)), "`iter` must be a whole number of at least 1"),
    list(quote(s(chains = 0)), "`chains` must be a whole number"),
    list(quote(s(chains = 1.5)), "`chains` must be a whole number"),
    list(quote(a(thin = -1)), "`thin` must be a whole number"),
    list(quote(a(iter = NA)), "`iter` must be a whole number"),
    list(quote(s(warmup = 4)), "`warmup` \\(4\\) must be smaller than `iter`"),
    list(quote(s(seed = "a")), "`seed` must be"),
    list(quote(s(pointwise = NA)), "`pointwise` must be"),
    list(quote(a(priors = korvane::ammi_priors(mu_men = 1))), "Unknown prior setting.*mu_men"),
    list(quote(a(priors = list(lambda = 1))), "Unknown prior setting.*lambda"),
    list(quote(s(priors = korvane::stability_priors(s = 1))), "Unknown prior setting.*\"s\""),
    list(quote(a(priors = korvane::ammi_priors(3))), "Unknown prior setting.*unnamed"),
    list(quote(a(priors = korvane::ammi_priors(tau_var = -1))), "`tau_var` must be one finite positive"),
    list(quote(a(priors = korvane::ammi_priors(nu = c(1, 2)))), "`nu` must be one finite positive"),
    list(quote(a(priors = korvane::ammi_priors(mu_mean = "10"))), "`mu_mean` must be one finite number"),
    list(quote(a(priors = korvane::ammi_priors(tau_mean = c(1, 2)))), "`tau_mean` must have 1 or 4"),
    list(quote(a(priors = korvane::ammi_priors(s2 = c(1, 2, 3)))), "`s2` must have 1 entr"),
    list(quote(a(priors = korvane::stability_priors())), "`priors` holds stability settings"),
    list(quote(s(priors = "flat")), "`priors` must be built by `stability_priors\\(\\)`"),
    list(quote(s(priors = korvane::stability_priors(s2_d = 0))), "`s2_d` must be one finite positive"),
    list(quote(s(priors = list(s2 = c(1, 2)))), "`s2` must have 1 entry")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "rlang_error",
                 label = deparse(case[[1]]))
  }
  # per-environment scales are accepted when the variance is per environment
  expect_s3_class(a(variance = "environment", priors = korvane::ammi_priors(s2 = c(1, 2, 3))),
                  "korvane_ammi")
})

test_that("missing responses are dropped with a message, absent cells are kept", {
  d <- sim_fit_trial(n_gen = 4, n_env = 3, drop_cells = 2)
  d$yield[c(1, 5)] <- NA
  d$gen <- factor(d$gen, levels = c("G4", "G3", "G2", "G1", "G9"))
  withr::local_options(progressr.enable = FALSE)
  expect_message(fit <- fit_stability(d, "yield", "gen", "env", chains = 1, iter = 6,
                                      warmup = 2, seed = 1, progress = TRUE),
                 "Dropped 2 plots with a missing response")
  # messages, like the progress bar, obey `progress`
  expect_no_message(fit_stability(d, "yield", "gen", "env", chains = 1, iter = 6,
                                  warmup = 2, seed = 1, progress = FALSE))
  # factor level order is kept, unused levels are dropped
  expect_identical(fit$data$genotypes, c("G4", "G3", "G2", "G1"))
  expect_identical(length(fit$data$y_obs), nrow(d) - 2L)
  expect_identical(sum(fit$data$cell_n == 0), 2L)
  # y_cell points at the cell of every plot (0-based, genotype fastest)
  kept <- d[!is.na(d$yield), ]
  i <- match(as.character(kept$gen), fit$data$genotypes)
  j <- match(kept$env, fit$data$environments)
  expect_identical(fit$data$y_cell, as.integer(i - 1L + 4L * (j - 1L)))
  sums <- tapply(kept$yield, list(factor(i, 1:4), factor(j, 1:3)), sum)
  expect_equal(fit$data$cell_sum, ifelse(is.na(sums), 0, sums), ignore_attr = TRUE)
  expect_equal(sum(fit$data$cell_n), nrow(kept))
})

test_that("the default warm-up is half the run, at most 1000 iterations", {
  run <- list(chains = 1, iter = 200, warmup = NULL, thin = 1, seed = 1, pointwise = FALSE,
              progress = FALSE)
  for (case in list(c(200, 100), c(3, 1), c(2000, 1000), c(5000, 1000))) {
    run$iter <- case[1]
    expect_identical(korvane:::check_run_args(run)$warmup, as.integer(case[2]))
  }
  fit <- fit_stability(sim_fit_trial(n_gen = 4, n_env = 3), "yield", "gen", "env", chains = 1,
                       iter = 40, seed = 1, progress = FALSE)
  expect_identical(c(fit$warmup, length(fit$draws[[1]]$mu)), c(20L, 20L))
})

test_that("a genotype or environment without any response is left out with a warning", {
  d <- sim_fit_trial(n_gen = 5, n_env = 4)
  d$yield[d$gen %in% c("G1", "G3")] <- NA
  expect_warning(fit <- fit_ammi(d, "yield", "gen", "env", n_terms = 1, chains = 1,
                                 iter = 20, seed = 1, progress = FALSE),
                 "2 genotypes have no plot with a response.*\"G1\" and \"G3\"")
  expect_identical(fit$data$genotypes, c("G2", "G4", "G5"))
  d <- sim_fit_trial(n_gen = 5, n_env = 4)
  d$yield[d$env == "E2"] <- NA
  expect_warning(fit_stability(d, "yield", "gen", "env", chains = 1, iter = 20, seed = 1,
                               progress = FALSE), "1 environment has no plot.*\"E2\"")
  levels_only <- sim_fit_trial(n_gen = 5, n_env = 4)
  levels_only$gen <- factor(levels_only$gen, levels = c(unique(levels_only$gen), "unused"))
  expect_no_warning(without_unconverged(fit_stability(
    levels_only, "yield", "gen", "env", chains = 1, iter = 20, seed = 1, progress = FALSE)))
})
