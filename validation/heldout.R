# Held-out evidence for the choice of the number of AMMI terms and for the prediction
# intervals, on public trials the package was not tuned on and on simulated trials with a
# known number of terms. Writes validation/results/heldout.md.
#
#   Rscript validation/heldout.R            (R_LIBS pointing at an installed korvane)
#   Rscript validation/heldout.R quick      (fewer trials, for a smoke run)
#
# For each one-plot-per-cell trial:
# - the default choice, compare_terms() by 10-fold cross-validation over cells (seed 1),
#   and the WAIC choice for contrast;
# - the held-out RMSE of every number of terms from an independent cross-validation
#   (other folds, seed 2), and the ratio of the chosen number's RMSE to the best one's
#   (goal: within 5 %);
# - cv_check() of the chosen AMMI fit and of the three stability models: coverage of the
#   50/90/95 % prediction intervals on held-out cells (goal for 90 %: 85-95 %).
# For replicated trials, the coverage on held-out cells and on held-out plots.
# Monte Carlo noise of the default run length: the same folds refitted with three other
# sets of fold seeds; the spread of elpd_diff against its standard error.
# The per-cell held-out scores of both cross-validations of every one-plot-per-cell trial
# are kept in validation/results/heldout_scores.rds (validation/term_rules.R compares
# rules for the number of terms on them).

args <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% args
suppressPackageStartupMessages(library(korvane))
here <- if (dir.exists("validation")) "validation" else "."
out_path <- file.path(here, "results", "heldout.md")
set.seed(1)
future::plan(future::sequential)
run <- list(chains = 2, iter = 1000, warmup = 500, progress = FALSE)

source(file.path(here, "agridat_trial.R"))
sim <- function(q, seed, n_i = 15, n_j = 10, lambda = NULL) {
  d <- simulate_trial(n_i, n_j, n_terms = q, n_replicates = 1, seed = seed, lambda = lambda)
  names(d)[1:2] <- c("gen", "env")
  d
}
single <- list(
  huehn.wheat = agri("huehn.wheat"),
  kang.maize = agri("kang.maize"),
  pacheco.soybean = agri("pacheco.soybean"),
  vargas.wheat2 = agri("vargas.wheat2.yield"),
  `simulated Q=1` = sim(1, 101),
  `simulated Q=2` = sim(2, 102, lambda = c(14, 8)),
  `simulated Q=3` = sim(3, 103, lambda = c(14, 10, 6))
)
replicated <- list(kang.peanut = agri("kang.peanut"), omer.sorghum = agri("omer.sorghum"))
if (quick) {
  single <- single[c(1, 6)]
  replicated <- replicated[1]
}

compare <- function(d, ...) {
  suppressMessages(do.call(compare_terms, c(list(d, response = "yield", genotype = "gen",
                                                 environment = "env"), run, list(...))))
}
coverage_of <- function(check, unit, level) {
  cov <- check$coverage
  cov$coverage[cov$unit == unit & cov$level == level]
}
check_row <- function(name, model, check) {
  cells <- function(l) coverage_of(check, "cells", l)
  plots <- function(l) if (any(check$coverage$unit == "plots")) coverage_of(check, "plots", l) else NA
  data.frame(trial = name, model = model, cells = check$summary$n_cells,
             rmse = signif(check$summary$rmse, 4), c50 = cells(0.5), c90 = cells(0.9),
             c95 = cells(0.95), p50 = plots(0.5), p90 = plots(0.9), p95 = plots(0.95))
}
stability_checks <- function(name, d) {
  do.call(rbind, lapply(c("eberhart_russell", "finlay_wilkinson", "shukla"), function(m) {
    fit <- suppressWarnings(do.call(fit_stability, c(list(d, "yield", "gen", "env", model = m,
                                                          seed = 1), run)))
    check_row(name, m, cv_check(fit, folds = 10))
  }))
}

choices <- list()
checks <- list()
kept_scores <- list()
for (name in names(single)) {
  d <- single[[name]]
  t0 <- proc.time()[["elapsed"]]
  cv <- compare(d, n_terms = 0:4, seed = 1)
  waic <- compare(d, n_terms = 0:4, criterion = "waic", seed = 1, keep_fits = FALSE)
  upto <- max(c(cv$table$n_terms, waic$chosen))
  independent <- compare(d, n_terms = 0:upto, seed = 2, extend = FALSE, keep_fits = FALSE)
  rmse <- independent$table$rmse[order(independent$table$n_terms)]
  ratio <- function(q) rmse[q + 1] / min(rmse)
  choices[[name]] <- data.frame(
    trial = name, size = sprintf("%d x %d", length(unique(d$gen)), length(unique(d$env))),
    cv_choice = cv$chosen, waic_choice = waic$chosen,
    best_by_rmse = which.min(rmse) - 1L,
    cv_ratio = round(ratio(cv$chosen), 3), waic_ratio = round(ratio(waic$chosen), 3),
    rmse = paste(signif(rmse, 3), collapse = " "),
    seconds = round(proc.time()[["elapsed"]] - t0))
  print(choices[[name]])
  kept_scores[[name]] <- lapply(list(cv = cv, independent = independent),
                                `[`, c("table", "heldout", "chosen"))
  checks[[name]] <- rbind(check_row(name, sprintf("AMMI Q=%d", cv$chosen),
                                    cv_check(cv$fits[[paste0("Q", cv$chosen)]], folds = 10)),
                          stability_checks(name, d))
  print(checks[[name]])
}
for (name in names(replicated)) {
  d <- replicated[[name]]
  d <- d[!is.na(d$yield), ]
  cv <- compare(d, n_terms = 0:3, seed = 1, replicate = "rep")
  checks[[name]] <- rbind(check_row(name, sprintf("AMMI Q=%d", cv$chosen),
                                    cv_check(cv$fits[[paste0("Q", cv$chosen)]], folds = 10)),
                          stability_checks(name, d))
  print(checks[[name]])
}

# Monte Carlo noise: the same folds, other fold seeds.
noise_rows <- list()
cv_iter <- eval(formals(compare_terms)$cv_iter)
for (name in names(single)[1]) {
  d <- single[[name]]
  cv <- compare(d, n_terms = 0:4, seed = 1)
  fits <- cv$fits[order(as.integer(sub("Q", "", names(cv$fits))))]
  plan <- korvane:::cv_plan(fits[[1]]$data$cell_n, 10, 1,
                            korvane:::fold_run(cv_iter))
  reps <- lapply(1:3, function(r) {
    plan$seeds <- plan$seeds + r
    scores <- korvane:::run_folds(fits, plan)
    names(scores) <- names(fits)
    korvane:::new_cv_comparison(scores, vapply(fits, `[[`, integer(1), "n_terms"), plan)
  })
  base <- cv$table[order(cv$table$n_terms), ]
  diffs <- sapply(c(list(cv), reps), function(x) {
    t <- x$table[order(x$table$n_terms), ]
    t$elpd_cv - max(base$elpd_cv)
  })
  noise_rows[[name]] <- data.frame(trial = name, n_terms = base$n_terms,
                                   se_diff = round(base$se_diff, 2),
                                   mc_sd = round(apply(diffs, 1, sd), 2),
                                   choices = paste(sapply(c(list(cv), reps), `[[`, "chosen"),
                                                   collapse = " "))
  print(noise_rows[[name]])
}

md <- function(df) {
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(df, 1, function(r) paste("|", paste(trimws(format(r)), collapse = " | "), "|")))
}
pct <- function(df) {
  for (k in c("c50", "c90", "c95", "p50", "p90", "p95")) {
    df[[k]] <- ifelse(is.na(df[[k]]), "", sprintf("%.1f", 100 * df[[k]]))
  }
  df
}
lines <- c(
  "# Held-out choice of the number of terms and prediction intervals",
  "",
  sprintf(paste("Made by `Rscript validation/heldout.R%s` on %s; fits of %d chains x %d",
                "iterations (%d warm-up); fold fits of compare_terms() one chain of %d, a quarter warm-up (its default)."),
          if (quick) " quick" else "", format(Sys.Date()), run$chains, run$iter, run$warmup,
          eval(formals(compare_terms)$cv_iter)),
  "",
  "## Choice of the number of terms (one plot per cell)",
  "",
  "`cv_choice`: compare_terms() default (10-fold CV over cells, seed 1); `waic_choice`: WAIC;",
  "`rmse`: held-out RMSE of the cell means for 0, 1, 2, ... terms from an independent",
  "cross-validation (seed 2); `*_ratio`: the choice's RMSE over the best one's (goal <= 1.05).",
  "",
  md(do.call(rbind, choices)),
  "",
  "## Coverage of prediction intervals on held-out cells (cv_check, 10 folds)",
  "",
  "`c50`/`c90`/`c95`: % of held-out cells inside the 50/90/95 % intervals; `p..`: held-out",
  "plots, for replicated trials. Binomial SE of a 90 % coverage on n cells: 30/sqrt(n) %.",
  "",
  md(pct(do.call(rbind, checks))),
  "",
  sprintf("## Monte Carlo noise of the cross-validation (default run length, cv_iter = %d)", cv_iter),
  "",
  "Same folds, the default and three other sets of fold seeds: `mc_sd` is the standard",
  "deviation of each number's elpd difference across the four runs, `se_diff` its",
  "standard error over cells; `choices` the four recommendations.",
  "",
  md(do.call(rbind, noise_rows))
)
writeLines(lines, out_path)
if (!quick) saveRDS(kept_scores, file.path(here, "results", "heldout_scores.rds"))
cat("written", out_path, "\n")
