# Prediction intervals for held-out cells of replicated trials: one error variance for all
# environments (the default) against one per environment (plot error differs widely
# between the sites of a trial: the within-cell variances of the environments of
# omer.sorghum span a factor of 160, of kang.peanut 7), each with and without cell effects
# (the default on replicated trials). Also shown, on the scale of a cell mean: the
# interaction left beyond the chosen terms (classical residual mean square of the
# cell-mean table minus the pure error over the plots per cell), which without cell
# effects the interval of a held-out cell mean leaves out, and the posterior mean of
# sigma2_r, the cell effects' variance, which estimates it.
# Writes validation/results/replicated_variance.md.
#
#   Rscript validation/replicated_variance.R      (R_LIBS pointing at an installed korvane)

suppressPackageStartupMessages(library(korvane))
here <- if (dir.exists("validation")) "validation" else "."
source(file.path(here, "agridat_trial.R"))
future::plan(future::sequential)
# the numbers of terms compare_terms() chose for them in heldout.R
trials <- list(kang.peanut = 2L, omer.sorghum = 4L)

beyond_terms <- function(d, q) {
  m <- tapply(d$yield, list(d$gen, d$env), mean)
  n <- tapply(d$yield, list(d$gen, d$env), length)
  pure <- sum((d$yield - m[cbind(d$gen, d$env)])^2) / (nrow(d) - length(m))
  ge <- sweep(sweep(m, 1, rowMeans(m)), 2, colMeans(m)) + mean(m)
  s <- svd(ge)$d
  df <- (nrow(m) - 1 - q) * (ncol(m) - 1 - q)
  c(residual = sum(s[-seq_len(q)]^2) / df, pure_over_n = pure / mean(n))
}
rows <- list()
for (name in names(trials)) {
  d <- agri(name)
  d <- d[!is.na(d$yield), ]
  q <- trials[[name]]
  ge <- beyond_terms(d, q)
  for (variance in c("common", "environment")) for (cells in c(FALSE, TRUE)) {
    fit <- fit_ammi(d, "yield", "gen", "env", replicate = "rep", n_terms = q,
                    variance = variance, chains = 2, iter = 1000, warmup = 500, seed = 1,
                    progress = FALSE, cell_effects = cells)
    sigma2_r <- if (cells) mean(posterior::as_draws_matrix(fit)[, "sigma2_r"]) else NA
    cc <- cv_check(fit, folds = 10)
    cov <- cc$coverage
    at <- function(unit, level) round(100 * cov$coverage[cov$unit == unit & cov$level == level], 1)
    rows[[length(rows) + 1L]] <- data.frame(
      trial = name, n_terms = q, variance = variance, cell_effects = cells,
      elpd = round(cc$summary$elpd, 1),
      rmse = signif(cc$summary$rmse, 4), cells_50 = at("cells", 0.5),
      cells_90 = at("cells", 0.9), cells_95 = at("cells", 0.95), plots_90 = at("plots", 0.9),
      ge_beyond = signif(ge[["residual"]] - ge[["pure_over_n"]], 3),
      sigma2_r = signif(sigma2_r, 3),
      pure_over_n = signif(ge[["pure_over_n"]], 3))
  }
}
tab <- do.call(rbind, rows)
md <- c("# Replicated trials: one error variance or one per environment, cell effects or none",
        "",
        paste0("Made by `Rscript validation/replicated_variance.R` on ", Sys.Date(),
               "; AMMI fits of 2 chains x 1000 iterations (500 warm-up), cv_check() over ",
               "10 folds (seed 1). `cells_*`/`plots_90`: % of held-out cell means / plots ",
               "inside the 50/90/95 % prediction intervals. `ge_beyond`: interaction beyond ",
               "the terms on the scale of a cell mean (classical residual mean square of ",
               "the cell means minus `pure_over_n`, the pure error over the plots per cell); ",
               "`sigma2_r`: posterior mean of the cell effects' variance."),
        "",
        paste("|", paste(names(tab), collapse = " | "), "|"),
        paste("|", paste(rep("---", ncol(tab)), collapse = " | "), "|"),
        apply(tab, 1, function(r) paste("|", paste(trimws(r), collapse = " | "), "|")))
writeLines(md, file.path(here, "results", "replicated_variance.md"))
print(tab)
