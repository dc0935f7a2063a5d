# Monte Carlo noise of compare_terms()'s cross-validation against the run of the fold
# fits: the same folds refitted with several sets of fold seeds, with two chains of 1000
# and of 2000 iterations (half warm-up), and with one chain of 2000 (a quarter warm-up,
# the default since it halved the cost). Reports the spread of each number's elpd
# difference from the default's best number (paired, so the spread of the differences
# themselves) against its standard error over cells, and the recommendations.
#
#   Rscript validation/heldout_noise.R [trial]    (default huehn.wheat; R_LIBS as usual)

args <- commandArgs(trailingOnly = TRUE)
name <- if (length(args)) args[1] else "huehn.wheat"
suppressPackageStartupMessages(library(korvane))
env <- new.env()
utils::data(list = name, package = "agridat", envir = env)
d <- env[[name]]
d$gen <- as.character(d$gen)
d$env <- as.character(d$env)
future::plan(future::sequential)
cmp <- suppressMessages(compare_terms(d, "yield", "gen", "env", n_terms = 0:4, chains = 2,
                                      iter = 1000, warmup = 500, seed = 1, extend = FALSE,
                                      progress = FALSE))
fits <- cmp$fits
n_terms <- vapply(fits, `[[`, integer(1), "n_terms")
best <- cmp$table$n_terms[1]
rows <- list()
runs <- list("2 x 1000" = korvane:::cv_run(2, 1000, 500),
             "2 x 2000" = korvane:::cv_run(2, 2000, 1000),
             "1 x 2000" = korvane:::fold_run(2000))
for (layout in names(runs)) {
  plan <- korvane:::cv_plan(fits[[1]]$data$cell_n, 10, 1, runs[[layout]])
  t0 <- proc.time()[["user.self"]]
  reps <- lapply(1:4, function(r) {
    plan$seeds <- plan$seeds + r
    scores <- korvane:::run_folds(fits, plan)
    names(scores) <- names(fits)
    korvane:::new_cv_comparison(scores, n_terms, plan)
  })
  diffs <- sapply(reps, function(x) {
    t <- x$table[order(x$table$n_terms), ]
    t$elpd_cv - t$elpd_cv[t$n_terms == best]
  })
  se <- sapply(reps, function(x) x$table$se_diff[order(x$table$n_terms)])
  rows[[length(rows) + 1]] <- data.frame(
    fold_fits = layout, n_terms = sort(n_terms), mean_diff = round(rowMeans(diffs), 2),
    se_diff = round(rowMeans(se), 2), mc_sd_diff = round(apply(diffs, 1, sd), 2),
    choices = paste(sapply(reps, `[[`, "chosen"), collapse = " "),
    cpu_s = round(proc.time()[["user.self"]] - t0))
  print(rows[[length(rows)]])
}
