# Time and mixing of the observed-data sampler on the soybean trial (agridat::gauch.soy,
# 7 x 55, one error variance per environment): the whole trial and a sparse version with
# 30 % of its cells held out, AMMI with 2, 3 and 5 terms, 4 chains of 3000 iterations
# (1000 warm-up), one after the other in this process. Reports the elapsed seconds, the
# smallest and median bulk ESS and the smallest tail ESS over mu, the variances, the term
# sizes, the main effects and every cell mean, the largest R-hat and the worst quantity.
# Run it with two installed versions (R_LIBS at each library) to compare two ways of
# drawing the score columns; the posterior means of the term sizes and cell means are
# saved to the file given as first argument, for their z-scores.
#
#   Rscript bench/ambient_sweep.R out.rds     # about 20 s per version on one core

suppressPackageStartupMessages(library(korvane))
future::plan(future::sequential)
soy <- agridat::gauch.soy
soy$gen <- as.character(soy$gen)
soy$env <- as.character(soy$env)
cells <- paste(soy$gen, soy$env)
set.seed(3)
held <- sample(unique(cells), round(0.3 * length(unique(cells))))
trials <- list(full = soy, sparse30 = soy[!cells %in% held, ])
res <- list()
for (name in names(trials)) for (q in c(2, 3, 5)) {
  sec <- system.time(fit <- suppressWarnings(fit_ammi(
    trials[[name]], "yield", "gen", "env", replicate = "rep", n_terms = q,
    variance = "environment", chains = 4, iter = 3000, warmup = 1000, seed = 11,
    progress = FALSE)))[["elapsed"]]
  cube <- korvane:::cell_mean_cube(fit, seq_along(fit$data$cell_n))
  diag <- rbind(korvane:::convergence_diagnostics(unclass(korvane:::main_draws(fit))),
                korvane:::convergence_diagnostics(cube))
  lambda <- do.call(rbind, lapply(fit$draws, `[[`, "lambda"))
  res[[paste(name, q)]] <- list(lambda = colMeans(lambda), lambda_sd = apply(lambda, 2, sd),
                                cell = apply(cube, 3, mean), cell_sd = apply(cube, 3, sd),
                                cell_ess = korvane:::convergence_diagnostics(cube)$ess_bulk)
  cat(sprintf("%-8s Q%d %5.1f s  bulk ESS min %5.0f median %5.0f  tail ESS min %5.0f  R-hat max %.3f  worst %s\n",
              name, q, sec, min(diag$ess_bulk, na.rm = TRUE), median(diag$ess_bulk, na.rm = TRUE),
              min(diag$ess_tail, na.rm = TRUE), max(diag$rhat, na.rm = TRUE),
              diag$variable[which.min(diag$ess_bulk)]))
}
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) saveRDS(res, args[1])
