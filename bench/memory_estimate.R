# The memory estimate that fit_ammi() and fit_stability() check before they allocate
# anything of the trial's size, against the peak resident memory of the fit. Sparse trials
# (every genotype in two environments), four chains of a few iterations, so that the
# tables and the contrast bases, not the draws, are what grows. Each fit runs in a fresh R
# process; its peak is the process's VmHWM less the VmHWM before the fit (R, korvane and
# the data loaded). Run from the repository root with korvane installed (R_LIBS pointing
# at its library):
#
#   Rscript bench/memory_estimate.R          # eight fits, about 10 minutes on idle cores
#
# This is a report, not a test: nothing here passes or fails.

shapes <- list(c(2000, 50), c(4000, 50), c(8000, 50), c(4000, 100), c(2000, 400))
one <- '
suppressPackageStartupMessages(library(korvane))
a <- commandArgs(TRUE)
n_i <- as.integer(a[1]); n_j <- as.integer(a[2])
set.seed(1)
d <- data.frame(gen = paste0("G", rep(seq_len(n_i), 2)),
                env = paste0("E", c(rep_len(seq_len(n_j), n_i), sample.int(n_j, n_i, TRUE))),
                y = rnorm(2 * n_i))
d <- d[!duplicated(d[c("gen", "env")]), ]
hwm <- function() as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1",
                                 grep("VmHWM", readLines("/proc/self/status"), value = TRUE))) * 1024
before <- hwm()
run <- list(chains = 4L, iter = 4L, warmup = 2L, thin = 1L)
fit <- if (a[3] == "ammi") {
  fit_ammi(d, "y", "gen", "env", n_terms = 2, chains = 4, iter = 4, warmup = 2,
           progress = FALSE, seed = 1)
} else {
  fit_stability(d, "y", "gen", "env", chains = 4, iter = 4, warmup = 2, progress = FALSE,
                seed = 1)
}
need <- korvane:::memory_need(fit, korvane:::fit_dims(fit), run)
cat(sprintf("%s %d x %d: estimate %.0f MB (tables %.0f, bases %.0f), peak %.0f MB\\n", a[3],
            n_i, n_j, (need$tables + need$bases + need$plots + need$draws) / 1e6,
            need$tables / 1e6, need$bases / 1e6, (hwm() - before) / 1e6))
'
script <- tempfile(fileext = ".R")
writeLines(one, script)
for (family in c("ammi", "stability")) for (shape in shapes) {
  system2(file.path(R.home("bin"), "Rscript"), c(script, shape, family))
}
