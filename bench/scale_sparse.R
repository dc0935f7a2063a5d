# Sparse trials at the scale of a breeding programme: simulated AMMI trials (3 terms, 2
# replicates) of 1,000 x 100 and 5,000 x 300 with 5 % of the cells observed, fitted with
# the default sampler ("auto", the observed-data sampler on such trials) in both variance
# modes. Run from the repository root with korvane installed (R_LIBS pointing at its
# library), alone on the machine:
#
#   Rscript bench/scale_sparse.R            # about 9 minutes on one core
#   Rscript bench/scale_sparse.R --quick    # reduced shapes, for development (~1 minute)
#   Rscript bench/scale_sparse.R --no-largest   # without 5,000 x 300
#
# For each shape and mode:
#   * CPU seconds of the set-up (preparation, classical start, 20 iterations of one chain)
#     and per iteration of that chain continued by 60 more (extend_fit());
#   * ESS per CPU second of lambda (its smallest bulk ESS over the terms) and of the worst
#     cell mean (the smallest bulk ESS over all cells), from 2 chains x 600 iterations (300
#     warm-up), at 1,000 x 100 only;
#   * the peak R heap of that run (gc(reset = TRUE) before, "max used" after; it moves in
#     steps of the collection trigger, and leaves out the compiled routine's own work
#     arrays) and object.size() of its fit, kept whole and with keep = c("effects", "terms");
# then the growth of seconds per iteration in I (250 ... 2,000 at J = 100) and in J (50 ...
# 200 at I = 1,000), as the slope of log(sec/iter) on log(I) or log(J). CPU time is
# user + system of this process (the chains run one after the other: no parallel plan).
# The table is printed and written to bench/results/scale_sparse.md. A report, not a
# test: nothing here passes or fails.

suppressPackageStartupMessages(library(korvane))

quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
shapes <- if (quick) list(c(200, 20), c(400, 30)) else list(c(1000, 100), c(5000, 300))
if ("--no-largest" %in% commandArgs(trailingOnly = TRUE)) shapes <- shapes[1L]
ess_shape <- shapes[[1L]]
grow_i <- if (quick) c(100, 200, 400) else c(250, 500, 1000, 2000)
grow_j <- if (quick) c(20, 40) else c(50, 100, 200)
grow_at <- if (quick) c(i = 200, j = 20) else c(i = 1000, j = 100)
ess_iter <- if (quick) c(iter = 100, warmup = 50) else c(iter = 600, warmup = 300)
modes <- c("common", "environment")
observed <- 0.05
n_short <- 10L
n_cost <- if (quick) 40L else 110L

cpu <- function(expr) {
  t0 <- proc.time()
  value <- force(expr)
  list(value = value, seconds = sum((proc.time() - t0)[c("user.self", "sys.self")]))
}
mb <- function(bytes) bytes / 2^20

# Cells dropped at random, every genotype and environment keeping two cells or more
# (simulate_trial()'s absent_cells).
sparse_trial <- function(i, j, seed) {
  simulate_trial(i, j, n_replicates = 2, n_terms = 3, absent_cells = 1 - observed,
                 seed = seed)
}

fit_run <- function(trial, variance, chains, iter, warmup, keep = NULL, seed = 1) {
  fit_ammi(trial, "yield", "genotype", "environment", n_terms = 3, variance = variance,
           chains = chains, iter = iter, warmup = warmup, seed = seed, keep = keep,
           progress = FALSE)
}

# Seconds of the set-up (the trial's preparation, the classical start and 10 warm-up and
# 10 kept iterations of one chain), seconds per iteration of the same chain continued
# (extend_fit(), so that the set-up does not count): a continuation by `n_short` and then
# one by `n_cost`, the difference of their times over the difference of their lengths, so
# that a call's fixed cost (the future's set-up, the routine's reading of its inputs:
# tens of milliseconds) does not count either; the peak heap of all three, and the size of
# the continued fit kept whole and with keep = c("effects", "terms") (the same draws
# without the scores: what a fit with that `keep` stores).
cost_row <- function(trial, variance) {
  invisible(gc(reset = TRUE))
  setup <- cpu(fit_run(trial, variance, 1, 20, 10))
  short <- cpu(extend_fit(setup$value, n_short, progress = FALSE))
  more <- cpu(extend_fit(short$value, n_cost, progress = FALSE))
  peak <- sum(gc()[, "max used"] * c(56, 8))
  fit <- more$value
  lean <- fit
  lean$keep <- c("effects", "terms")
  stored <- korvane:::stored_variables(lean)$variable
  lean$draws <- lapply(fit$draws, function(chain) chain[names(chain) %in% stored])
  list(setup = setup$seconds, sec_iter = (more$seconds - short$seconds) / (n_cost - n_short),
       peak_mb = mb(peak),
       size_mb = mb(as.numeric(utils::object.size(fit))),
       lean_mb = mb(as.numeric(utils::object.size(lean))), sampler = fit$sampler)
}

# ESS per CPU second of lambda and of the worst cell mean.
ess_row <- function(trial, variance) {
  run <- cpu(fit_run(trial, variance, 2, ess_iter[["iter"]], ess_iter[["warmup"]]))
  fit <- run$value
  lambda <- posterior::as_draws_array(fit)[, , sprintf("lambda[PC%d]", 1:3)]
  ess_lambda <- min(posterior::summarise_draws(lambda, posterior::ess_bulk)$`posterior::ess_bulk`)
  cells <- korvane:::cell_diagnostics(fit)
  list(seconds = run$seconds, ess_lambda = ess_lambda / run$seconds,
       ess_cell = min(cells$ess_bulk) / run$seconds)
}

slope <- function(x, y) unname(stats::coef(stats::lm(log(y) ~ log(x)))[2L])

rows <- list()
for (shape in shapes) {
  trial <- sparse_trial(shape[1L], shape[2L], seed = 17)
  n_cells <- nrow(unique(trial[c("genotype", "environment")]))
  for (variance in modes) {
    cost <- cost_row(trial, variance)
    ess <- if (identical(shape, ess_shape)) ess_row(trial, variance) else
      list(seconds = NA, ess_lambda = NA, ess_cell = NA)
    rows[[length(rows) + 1L]] <- data.frame(
      shape = sprintf("%d x %d", shape[1L], shape[2L]), cells_observed = n_cells,
      plots = nrow(trial), variance = variance, sampler = cost$sampler,
      setup_s = cost$setup, ms_per_iter = 1000 * cost$sec_iter, ess_s_lambda = ess$ess_lambda,
      ess_s_worst_cell = ess$ess_cell, peak_mb = cost$peak_mb,
      fit_mb_default = cost$size_mb, fit_mb_lean = cost$lean_mb)
    cat(sprintf("%s %s: %.2f ms/iter\n", rows[[length(rows)]]$shape, variance,
                1000 * cost$sec_iter))
  }
}
main <- do.call(rbind, rows)

growth <- list()
for (variance in modes) {
  per_i <- vapply(grow_i, function(i) {
    cost_row(sparse_trial(i, grow_at[["j"]], seed = 5), variance)$sec_iter
  }, numeric(1))
  per_j <- vapply(grow_j, function(j) {
    cost_row(sparse_trial(grow_at[["i"]], j, seed = 5), variance)$sec_iter
  }, numeric(1))
  growth[[variance]] <- data.frame(
    variance = variance,
    in_I = paste(sprintf("%g: %.2f", grow_i, 1000 * per_i), collapse = "; "),
    exponent_I = slope(grow_i, per_i),
    in_J = paste(sprintf("%g: %.2f", grow_j, 1000 * per_j), collapse = "; "),
    exponent_J = slope(grow_j, per_j))
}
growth <- do.call(rbind, growth)

md_table <- function(df, digits = 3) {
  cells <- vapply(df, function(col) {
    if (is.numeric(col) && all(is.na(col) | col == round(col))) {
      ifelse(is.na(col), "-", formatC(col, format = "d", big.mark = ","))
    } else if (is.numeric(col)) {
      ifelse(is.na(col), "-", formatC(col, digits = digits, format = "g"))
    } else {
      as.character(col)
    }
  }, character(nrow(df)))
  cells <- matrix(cells, nrow(df))
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(cells, 1L, function(r) paste("|", paste(r, collapse = " | "), "|")))
}

out <- c(
  sprintf("# Sparse trials at breeding scale%s", if (quick) " (--quick shapes)" else ""),
  "",
  sprintf("%s, korvane %s, %s. AMMI with 3 terms, 2 replicates, %g %% of cells observed,",
          format(Sys.time(), "%Y-%m-%d %H:%M"), utils::packageVersion("korvane"),
          R.version.string, 100 * observed),
  "default sampler. CPU seconds of one process. ESS per second from 2 chains x",
  sprintf("%d iterations (%d warm-up) at %d x %d; set-up = 1 chain of 20 iterations with",
          ess_iter[["iter"]], ess_iter[["warmup"]], ess_shape[1L], ess_shape[2L]),
  sprintf("the start; ms/iter from %d more less %d more; peak = R heap of all; fit sizes of that run",
          n_cost, n_short),
  "kept whole and with keep = c(\"effects\", \"terms\").",
  "", md_table(main), "",
  sprintf("Growth of ms per iteration in I (J = %d) and in J (I = %d), log-log slopes:",
          grow_at[["j"]], grow_at[["i"]]),
  "", md_table(growth), "")
cat(out, sep = "\n")
dir.create("bench/results", showWarnings = FALSE)
writeLines(out, "bench/results/scale_sparse.md")
