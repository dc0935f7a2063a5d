# The default scale of the stability models' deviation-variance prior (s2_d), checked on
# held-out cells of replicated and one-plot-per-cell public trials: the coverage of the
# prediction intervals and the held-out elpd under the former default (v / 100) and the
# current one (v / 10), v being the variance of the response. Writes
# validation/results/deviation_prior.md.
#
#   Rscript validation/deviation_prior.R      (R_LIBS pointing at an installed korvane)

suppressPackageStartupMessages(library(korvane))
here <- if (dir.exists("validation")) "validation" else "."
source(file.path(here, "agridat_trial.R"))
rows <- list()
for (name in c("omer.sorghum", "kang.peanut", "huehn.wheat")) {
  d <- agri(name)
  v <- stats::var(d$yield)
  for (model in c("eberhart_russell", "shukla")) {
    for (scale in c(100, 10)) {
      fit <- suppressWarnings(fit_stability(
        d, "yield", "gen", "env", model = model,
        priors = stability_priors(s2_d = v / scale), chains = 2, iter = 1000,
        warmup = 500, seed = 1, progress = FALSE))
      cc <- cv_check(fit, folds = 10)
      cov <- cc$coverage
      cell90 <- cov$coverage[cov$unit == "cells" & cov$level == 0.9]
      plot90 <- cov$coverage[cov$unit == "plots" & cov$level == 0.9]
      rows[[length(rows) + 1L]] <- data.frame(
        trial = name, model = model, s2_d = paste0("v/", scale),
        elpd = round(cc$summary$elpd, 1), rmse = signif(cc$summary$rmse, 4),
        cells_90 = round(100 * cell90, 1),
        plots_90 = if (length(plot90)) round(100 * plot90, 1) else NA)
    }
  }
}
tab <- do.call(rbind, rows)
md <- c("# Scale of the deviation-variance prior of the stability models", "",
        paste0("Made by `Rscript validation/deviation_prior.R` on ", Sys.Date(),
               "; 2 chains x 1000 iterations (500 warm-up), cv_check() over 10 folds."), "",
        paste("|", paste(names(tab), collapse = " | "), "|"),
        paste("|", paste(rep("---", ncol(tab)), collapse = " | "), "|"),
        apply(tab, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
writeLines(md, file.path(here, "results", "deviation_prior.md"))
print(tab)
