# Rank histograms and the markdown summary of the calibration study.

# One panel per checked quantity: the ranks in 10 bins, with the band in which 99% of the
# bin counts of uniform ranks fall (binomial, each bin separately).
sbc_plot <- function(st, file, bins = 10) {
  k <- ncol(st$rank)
  nc <- 5
  nr <- ceiling(k / nc)
  grDevices::png(file, width = 220 * nc, height = 190 * nr + 40, res = 110)
  on.exit(grDevices::dev.off())
  graphics::par(mfrow = c(nr, nc), mar = c(2, 2, 2, 0.5), oma = c(0, 0, 2.5, 0),
                mgp = c(1.2, 0.4, 0), cex.main = 0.95, cex.axis = 0.75)
  n <- nrow(st$rank)
  lo <- stats::qbinom(0.005, n, 1 / bins)
  hi <- stats::qbinom(0.995, n, 1 / bins)
  for (j in seq_len(k)) {
    counts <- tabulate(floor(st$rank[, j] * bins / (st$L + 1)) + 1, bins)
    graphics::barplot(counts, space = 0, col = "grey70", border = "white",
                      ylim = c(0, max(hi, counts) * 1.1), main = colnames(st$rank)[j])
    graphics::rect(0, lo, bins, hi, col = grDevices::adjustcolor("steelblue", 0.25),
                   border = NA)
    graphics::abline(h = n / bins, col = "steelblue", lty = 2)
  }
  graphics::mtext(sprintf("%s: %d replications, ranks among %d draws",
                          st$label, n, st$L), outer = TRUE, cex = 0.9)
}

fmt_p <- function(p) ifelse(p < 0.001, formatC(p, format = "e", digits = 1),
                            formatC(p, format = "f", digits = 3))

# Writes results/sbc-results.md from every rank file present: one overview row per variant
# and a table per variant with one row per quantity.
sbc_write_tables <- function(out_dir, order) {
  files <- file.path(out_dir, sprintf("sbc-%s.rds", order))
  files <- files[file.exists(files)]
  studies <- lapply(files, readRDS)
  lines <- c("# Simulation-based calibration: results", "",
             "Chi-square test of the ranks in 10 bins per quantity (9 df); Holm adjustment",
             "within each variant. Coverage: share of replications whose true value lies in",
             "the central 50% / 90% posterior interval of the 99 kept draws (between their",
             "25th and 75th, and 5th and 95th order statistics).", "",
             "| variant | reps | quantities | min p | min Holm p | p < 0.05 | p < 0.01 | max abs z (location / spread) | coverage 50% (range) | coverage 90% (range) | max lag-1 autocorr. |",
             "|---|---|---|---|---|---|---|---|---|---|---|")
  for (st in studies) {
    s <- cal_summary(st)
    lines <- c(lines, sprintf(
      "| %s | %d | %d | %s | %s | %d | %d | %.1f / %.1f | %.3f (%.2f-%.2f) | %.3f (%.2f-%.2f) | %.2f |",
      st$label, st$reps, nrow(s), fmt_p(min(s$p_chisq)), fmt_p(min(s$p_holm)),
      sum(s$p_chisq < 0.05), sum(s$p_chisq < 0.01),
      max(abs(s$z_location)), max(abs(s$z_spread)),
      mean(s$cover50), min(s$cover50), max(s$cover50),
      mean(s$cover90), min(s$cover90), max(s$cover90), max(s$ac1)))
  }
  lines <- c(lines, "",
             "Under calibration the p-values are uniform: about 5% of them fall below 0.05",
             "by chance, and a variant fails only when its smallest Holm-adjusted p-value is",
             "small (below 0.01). With R replications a coverage has standard error",
             "sqrt(c (1 - c) / R), 0.016 for 50% and 0.009 for 90% at R = 1000.")
  for (st in studies) {
    s <- cal_summary(st)
    lines <- c(lines, "", sprintf("## %s", st$label), "",
               sprintf("%d replications, %d draws kept (every %d-th after %d warm-up iterations), seed %d. ![ranks](sbc-%s.png)",
                       st$reps, st$L, st$thin, st$burn, st$seed, st$variant), "",
               "| quantity | p (chi-square) | p (Holm) | z location | z spread | coverage 50% | coverage 90% |",
               "|---|---|---|---|---|---|---|",
               sprintf("| %s | %s | %s | %.2f | %.2f | %.3f | %.3f |", s$quantity,
                       fmt_p(s$p_chisq), fmt_p(s$p_holm), s$z_location, s$z_spread,
                       s$cover50, s$cover90))
  }
  lines <- c(lines, "",
             "Quantities: `*` marks an empty cell, `+` a partly observed one; `int[i,j]` is the",
             "multiplicative interaction of a cell, `line[i,j]` the stability line",
             "mu + g_i + (1 + b_i) h_j and `cell[i,j]` the cell mean (for stability models",
             "the line plus the cell's deviation d). `alpha[1,1]` is signed: the sampler and",
             "the truth are both sign-aligned to the same fixed reference.",
             "z location / z spread: standardised mean of the normalised ranks and of their",
             "squared distance from 1/2 (both N(0, 1) under calibration).")
  writeLines(lines, file.path(out_dir, "sbc-results.md"))
}
