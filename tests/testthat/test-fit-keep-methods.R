# Every user-facing method over a table of `keep` settings: each works with what was
# kept, or stops with the not-kept error naming the groups it needs, and those groups are
# enough: the same method works on the fit that keeps them as well.

sweep_trial <- simulate_trial(6, 5, model = "eberhart_russell", n_replicates = 2, seed = 8,
                              absent_cells = 0.2, deviation_sd = 1.2)
sweep_fit <- local({
  cache <- list()
  function(model, keep, pointwise = FALSE) {
    key <- paste(model, if (is.null(keep)) "all" else paste(sort(keep), collapse = "+"),
                 pointwise)
    if (is.null(cache[[key]])) {
      args <- list(sweep_trial, "yield", "genotype", "environment", model = model,
                   chains = 2, iter = 40, warmup = 20, seed = 5, progress = FALSE, keep = keep,
                   pointwise = pointwise)
      cache[[key]] <<- if (model %in% c("ammi", "gge")) {
        do.call(fit_ammi, c(args, n_terms = 2))
      } else {
        do.call(fit_stability, args)
      }
    }
    cache[[key]]
  }
})

# name, the families it applies to ("both", "ammi", "stability", or a model), whether it
# must work whatever was kept (`always`), and the call.
sweep_methods <- list(
  list("summary", "both", TRUE, function(f) summary(f)),
  list("print", "both", TRUE, function(f) capture.output(print(f), print(summary(f)))),
  list("coef", "both", TRUE, function(f) coef(f)),
  list("nobs", "both", TRUE, function(f) nobs(f)),
  list("as_draws", "both", TRUE, function(f) {
    list(posterior::as_draws(f), posterior::as_draws_array(f), posterior::as_draws_df(f),
         posterior::as_draws_list(f), posterior::as_draws_matrix(f),
         posterior::as_draws_rvars(f), coda::as.mcmc.list(f))
  }),
  list("extend_fit", "both", TRUE, function(f) extend_fit(f, 10, progress = FALSE)),
  list("cv_check", "both", TRUE, function(f) cv_check(f, folds = 2)),
  list("compare_terms", "ammi", TRUE, function(f) {
    compare_terms(sweep_trial, "yield", "genotype", "environment", n_terms = 1:2,
                  criterion = "waic", extend = FALSE, chains = 2, iter = 40, warmup = 20,
                  seed = 5, progress = FALSE, keep = f$keep)
  }),
  list("export_results", "both", NA, function(f) export_results(f, tempfile(), xlsx = FALSE)),
  list("report sections", "both", NA,
       function(f) korvane:::fit_sections(f, 0.2, TRUE, withr::local_tempdir())),
  list("predict", "both", FALSE, function(f) predict(f, interval = "prediction")),
  list("fitted", "both", FALSE, function(f) fitted(f)),
  list("residuals", "both", FALSE, function(f) residuals(f)),
  list("loo", "both", FALSE, function(f) loo(f)),
  list("dic", "both", FALSE, function(f) dic(f)),
  list("waic", "both", FALSE, function(f) waic(f)),
  list("waic accumulated", "both", TRUE, function(f) {
    waic(sweep_fit(f$model, f$keep, pointwise = TRUE))
  }),
  list("prob_superior", "both", FALSE, function(f) prob_superior(f, pairwise = TRUE)),
  list("which_won_where", "both", FALSE, function(f) which_won_where(f)),
  list("mega_environments", "both", FALSE, function(f) mega_environments(f)),
  list("rank_probabilities", "both", FALSE, function(f) {
    list(rank_probabilities(f), rank_probabilities(f, environment = "E2"))
  }),
  list("stability_index", "ammi", FALSE, function(f) stability_index(f)),
  list("extend_fit auto", "both", FALSE, function(f) {
    extend_fit(f, "auto", auto_control(max_iter = 40), progress = FALSE)
  })
)
for (type in c("biplot", "ammi1", "trace", "lambda", "which_won_where", "mean_stability")) {
  sweep_methods[[length(sweep_methods) + 1L]] <- list(paste("plot", type), "ammi", FALSE,
    local({ type <- type; function(f) ggplot2::ggplot_build(plot(f, type = type)) }))
}
sweep_methods[[length(sweep_methods) + 1L]] <- list("plot discriminativeness", "gge", FALSE,
  function(f) ggplot2::ggplot_build(plot(f, type = "discriminativeness")))
for (type in c("mean_slope", "deviation")) {
  sweep_methods[[length(sweep_methods) + 1L]] <- list(paste("plot", type), "stability", FALSE,
    local({ type <- type; function(f) ggplot2::ggplot_build(plot(f, type = type)) }))
}

sweep_settings <- list(
  list("ammi", NULL), list("ammi", c("effects", "terms")),
  list("ammi", character(0)), list("gge", c("terms", "scores")),
  list("eberhart_russell", NULL), list("eberhart_russell", c("effects", "regression")),
  list("eberhart_russell", "effects"), list("finlay_wilkinson", character(0)))

run_quietly <- function(method, fit) {
  tryCatch(suppressMessages(suppressWarnings({ method(fit); NULL })),
           korvane_error_not_kept = function(e) e)
}

test_that("every method works with what a fit kept or names the groups it needs", {
  checked <- character(0)
  for (setting in sweep_settings) {
    model <- setting[[1L]]
    keep <- setting[[2L]]
    fit <- sweep_fit(model, keep)
    family <- if (model %in% c("ammi", "gge")) "ammi" else "stability"
    for (method in sweep_methods) {
      if (!method[[2L]] %in% c("both", family, model)) next
      label <- sprintf("%s on %s with keep = %s", method[[1L]], model,
                       if (is.null(keep)) "NULL" else deparse(keep))
      err <- run_quietly(method[[4L]], fit)
      # what needs no group works on every fit, the results on every fit that kept one
      must_work <- isTRUE(method[[3L]]) || (is.na(method[[3L]]) && length(fit$keep) > 0L)
      if (is.null(err)) {
        succeed()
        next
      }
      expect_false(must_work, label = label)
      expect_true(length(err$missing) > 0L && !any(err$missing %in% fit$keep), label = label)
      message <- conditionMessage(err)
      expect_true(all(vapply(c(err$missing, "Refit with `keep`"), grepl, TRUE, message,
                             fixed = TRUE)), label = label)
      wider <- union(fit$keep, err$missing)
      key <- paste(method[[1L]], model, paste(sort(wider), collapse = "+"))
      if (key %in% checked) next
      checked <- c(checked, key)
      expect_null(run_quietly(method[[4L]], sweep_fit(model, wider)),
                  label = paste(label, "with the groups named"))
    }
  }
})

test_that("the results of a lean fit leave out, and name, what its draws do not allow", {
  lean <- sweep_fit("ammi", c("effects", "terms"))
  dir <- withr::local_tempdir()
  expect_message(files <- export_results(lean, dir, xlsx = FALSE),
                 "cell_means.*\"scores\" draws")
  expect_identical(names(files), "summary")
  full <- korvane:::result_tables(sweep_fit("ammi", NULL), 0.2, TRUE)
  expect_identical(read.csv(files[["summary"]])$variable,
                   korvane:::summary_table(lean)$variable)
  expect_length(attr(full, "skipped"), 0L)

  stab <- korvane:::result_tables(sweep_fit("eberhart_russell", c("effects", "regression")),
                                  0.2, TRUE)
  expect_named(stab, c("summary", "stability"))
  expect_identical(stab$stability,
                   korvane:::result_tables(sweep_fit("eberhart_russell", NULL), 0.2,
                                           TRUE)$stability)
  expect_identical(unique(unlist(attr(stab, "skipped"))), "cells")

  sections <- suppressWarnings(korvane:::fit_sections(lean, 0.2, TRUE, dir))
  titles <- vapply(sections, `[[`, "", "title")
  expect_identical(titles[1L], "Decision")
  expect_match(sections[[1L]]$text, "needs the cell means")
  expect_identical(utils::tail(titles, 2L), c("Technical details", "Not included"))
  expect_match(sections[[length(sections)]]$text[2L], "win_probabilities.*\"scores\"")

  empty <- sweep_fit("ammi", character(0))
  err <- expect_error(export_results(empty, dir), class = "korvane_error_not_kept")
  expect_identical(deparse(err$call[[1L]]), "export_results")
  expect_match(conditionMessage(err), "keep = character(0)", fixed = TRUE)
})
