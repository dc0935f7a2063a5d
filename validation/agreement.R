# Agreement of the observed-data sampler with long runs of the augmenting sampler on the
# same sparse trials: two exact samplers of one posterior must give the same posterior
# means and standard deviations of mu, sigma2, lambda and every cell mean, within their
# Monte Carlo standard errors.
#
#   Rscript validation/agreement.R            # about 10 minutes
#
# The installed korvane is used (set R_LIBS). For each trial both samplers run 8 chains
# from their default starts (augmenting: 25000 iterations after 5000 warm-up, every 10th
# kept; observed-data: 6000 after 2000, every 2nd kept; KOR_AGREE_SCALE scales the
# lengths; a trial's `aug` multiplies the augmenting run and its thinning where that
# sampler mixes slowly, as on the GGE trial with two nearly equal terms); the Monte Carlo standard errors of the means
# and of the standard deviations come from the posterior package (mcse_mean, mcse_sd) on
# the chains pooled. z = difference / sqrt(mcse_a^2 + mcse_b^2) should look standard
# normal: the table gives the largest |z|, the sd of the z-scores and how many exceed 3.
# Writes validation/results/agreement.md.
suppressPackageStartupMessages(library(korvane))
args <- commandArgs(trailingOnly = FALSE)
file_arg <- sub("^--file=", "", args[grep("^--file=", args)])
here <- if (length(file_arg)) dirname(normalizePath(file_arg)) else "validation"
scale_arg <- as.numeric(Sys.getenv("KOR_AGREE_SCALE", "1"))

trials <- list(
  list(name = "40 x 20, 55 % of cells empty, AMMI2, common variance",
       data = simulate_trial(40, 20, 2, n_terms = 2, absent_cells = 0.55, seed = 1),
       args = list(n_terms = 2)),
  list(name = "40 x 20, 55 % of cells empty, AMMI2, variance per environment",
       data = simulate_trial(40, 20, 2, n_terms = 2, absent_cells = 0.55, seed = 1),
       args = list(n_terms = 2, variance = "environment")),
  list(name = "40 x 20, 55 % of cells empty, GGE2, common variance",
       data = simulate_trial(40, 20, 2, n_terms = 2, absent_cells = 0.55, seed = 1),
       args = list(n_terms = 2, model = "gge"), aug = 6),
  list(name = "12 x 3, 40 % of cells empty, AMMI2 (the environment scores' complement is a line)",
       data = simulate_trial(12, 3, 2, n_terms = 2, absent_cells = 0.4, seed = 2),
       args = list(n_terms = 2))
)

run <- function(trial, sampler, iter, warmup, thin) {
  call <- c(list(trial$data, "yield", "genotype", "environment", chains = 8,
                 iter = round(iter * scale_arg), warmup = round(warmup * scale_arg),
                 thin = thin, seed = 7, sampler = sampler, pointwise = FALSE), trial$args)
  suppressWarnings(do.call(fit_ammi, call))
}

quantities <- function(fit) {
  cube <- unclass(korvane:::main_draws(fit, core_only = TRUE))
  cells <- korvane:::cell_mean_cube(fit, seq_len(length(fit$data$genotypes) * length(fit$data$environments)))
  out <- array(c(cube, cells), c(dim(cube)[1:2], dim(cube)[3] + dim(cells)[3]))
  dimnames(out) <- list(NULL, NULL, c(dimnames(cube)[[3]], dimnames(cells)[[3]]))
  out
}

compare <- function(a, b) {
  one <- function(x) {
    flat <- apply(x, 3, as.vector)
    list(mean = colMeans(flat), sd = apply(flat, 2, stats::sd),
         se_mean = apply(x, 3, function(m) posterior::mcse_mean(m)),
         se_sd = apply(x, 3, function(m) posterior::mcse_sd(m)),
         rhat = apply(x, 3, function(m) posterior::rhat(m)))
  }
  p <- one(a); q <- one(b)
  data.frame(variable = dimnames(a)[[3]],
             z_mean = (p$mean - q$mean) / sqrt(p$se_mean^2 + q$se_mean^2),
             z_sd = (p$sd - q$sd) / sqrt(p$se_sd^2 + q$se_sd^2),
             rhat_obs = p$rhat, rhat_aug = q$rhat, stringsAsFactors = FALSE)
}

lines <- c("# Agreement of the observed-data sampler with long augmenting runs", "",
           "`Rscript validation/agreement.R`: 8 chains of each sampler from its default starts;",
           sprintf("augmenting %d iterations after %d warm-up (every 10th kept), observed-data %d after %d (every 2nd).",
                   round(25000 * scale_arg), round(5000 * scale_arg),
                   round(6000 * scale_arg), round(2000 * scale_arg)),
           "The GGE trial's augmenting runs are 6 times as long, every 60th draw kept.",
           "z: difference of the two posterior means (or sds) over the combined Monte Carlo",
           "standard error. Under agreement the z-scores are about standard normal.", "",
           "| trial | quantities | group | max abs z (mean) | sd z (mean) | abs z > 3 (mean) | max abs z (sd) | sd z (sd) | abs z > 3 (sd) | max R-hat obs / aug |",
           "|---|---|---|---|---|---|---|---|---|---|")
for (trial in trials) {
  t0 <- proc.time()[["elapsed"]]
  obs <- quantities(run(trial, "observed", 8000, 2000, 2))
  k <- if (is.null(trial$aug)) 1 else trial$aug
  aug <- quantities(run(trial, "augment", 30000 * k, 5000 * k, 10 * k))
  tab <- compare(obs, aug)
  groups <- list(`mu, sigma2, lambda` = !grepl("^cell", tab$variable),
                 `cell means` = grepl("^cell", tab$variable))
  for (g in names(groups)) {
    t <- tab[groups[[g]], ]
    lines <- c(lines, sprintf("| %s | %d | %s | %.2f | %.2f | %d | %.2f | %.2f | %d | %.3f / %.3f |",
                              trial$name, nrow(t), g, max(abs(t$z_mean)), stats::sd(t$z_mean),
                              sum(abs(t$z_mean) > 3), max(abs(t$z_sd)), stats::sd(t$z_sd),
                              sum(abs(t$z_sd) > 3), max(t$rhat_obs), max(t$rhat_aug)))
  }
  cat(trial$name, sprintf("%.0f s\n", proc.time()[["elapsed"]] - t0))
  print(utils::tail(lines, 2))
}
dir.create(file.path(here, "results"), showWarnings = FALSE)
writeLines(lines, file.path(here, "results", "agreement.md"))
