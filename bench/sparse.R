# Sparse trials: the default fit_ammi() call on trials with many empty cells, with each
# sampler, and the worst cell-mean ESS per second against the practitioner's JAGS model.
#
#   Rscript bench/sparse.R              # everything, about 20 minutes (JAGS about 5)
#   Rscript bench/sparse.R --no-jags    # without the JAGS comparison
#   Rscript bench/sparse.R --jags       # only the JAGS comparison (section 2)
#
# The installed korvane is used (set R_LIBS to choose the library). Sections:
#   1. the default call (4 chains, 1000 warm-up, 1000 kept, sampler "auto") on each sparse
#      shape, and the same call with sampler = "augment": CPU seconds (the chains run one
#      after the other in this process; CPU time is steadier than elapsed time on a shared
#      machine), the largest
#      R-hat and the smallest bulk and tail ESS over mu, sigma2, tau, delta and lambda, and
#      the worst cell mean's R-hat and bulk ESS, with the worst cell's ESS per second;
#   2. the 40 x 20 trial with 55 % of cells empty against JAGS: worst cell-mean bulk ESS per
#      CPU second.
suppressPackageStartupMessages(library(korvane))

# Every cell of the trial, for the per-cell diagnostics.
all_cells <- function(fit) seq_len(length(fit$data$genotypes) * length(fit$data$environments))

args <- commandArgs(trailingOnly = TRUE)
script_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
cpu <- function(expr) {
  t0 <- proc.time()
  force(expr)
  sum((proc.time() - t0)[c("user.self", "sys.self")])
}

# ---- trials ------------------------------------------------------------------------

sim_sparse <- function(I, J, seed, absent = 0.55) {
  simulate_trial(I, J, 2, n_terms = 2, absent_cells = absent, seed = seed)
}

# agridat::edwards.oats: 80 oat lines in 34 site-years (eid), up to 3 plots per cell (some
# lines have two plots in a block, so the blocks are not named as replicates), 55 % of cells
# empty.
oats <- function() {
  d <- agridat::edwards.oats
  d$env <- factor(d$eid)
  d
}

shapes <- list(
  list(name = "sim 40 x 20, 55 % empty, AMMI2", data = function() sim_sparse(40, 20, 1),
       cols = c("yield", "genotype", "environment"), args = list(n_terms = 2)),
  list(name = "sim 40 x 20, 55 % empty, AMMI2, per env", data = function() sim_sparse(40, 20, 1),
       cols = c("yield", "genotype", "environment"),
       args = list(n_terms = 2, variance = "environment")),
  list(name = "sim 40 x 20, 55 % empty, GGE2", data = function() sim_sparse(40, 20, 1),
       cols = c("yield", "genotype", "environment"), args = list(n_terms = 2, model = "gge")),
  list(name = "sim 400 x 20, 55 % empty, AMMI2", data = function() sim_sparse(400, 20, 2),
       cols = c("yield", "genotype", "environment"), args = list(n_terms = 2)),
  list(name = "sim 40 x 20, 85 % empty, AMMI2", data = function() sim_sparse(40, 20, 3, 0.85),
       cols = c("yield", "genotype", "environment"), args = list(n_terms = 2)),
  list(name = "edwards.oats 80 x 34, AMMI2", data = oats,
       cols = c("yield", "gen", "env"), args = list(n_terms = 2))
)

# ---- diagnostics -------------------------------------------------------------------

diagnose_fit <- function(fit, seconds) {
  main <- korvane:::convergence_diagnostics(unclass(korvane:::main_draws(fit)))
  cells <- korvane:::convergence_diagnostics(korvane:::cell_mean_cube(fit, all_cells(fit)))
  worst <- which.min(cells$ess_bulk)
  data.frame(sampler = fit$sampler, seconds = seconds, rhat = max(main$rhat, na.rm = TRUE),
             bulk = min(main$ess_bulk, na.rm = TRUE), tail = min(main$ess_tail, na.rm = TRUE),
             slowest = main$variable[which.min(main$ess_bulk)],
             cell_rhat = max(cells$rhat, na.rm = TRUE), cell_bulk = cells$ess_bulk[worst],
             cell_tail = min(cells$ess_tail, na.rm = TRUE),
             cell_per_s = cells$ess_bulk[worst] / seconds)
}

run_default <- function(shape, sampler, seed = 1) {
  d <- shape$data()
  call <- c(list(d, shape$cols[1], shape$cols[2], shape$cols[3], seed = seed,
                 sampler = sampler), shape$args)
  seconds <- cpu(fit <- suppressWarnings(do.call(fit_ammi, call)))
  diagnose_fit(fit, seconds)
}

print_rows <- function(rows) {
  cat(sprintf("%-42s %-9s %7s %7s %6s %6s %-13s %7s %6s %6s %8s\n", "trial", "sampler", "CPU s",
              "R-hat", "bulk", "tail", "slowest", "cell Rh", "c.bulk", "c.tail", "c.ESS/s"))
  for (k in seq_len(nrow(rows))) {
    r <- rows[k, ]
    cat(sprintf("%-42s %-9s %7.1f %7.3f %6.0f %6.0f %-13s %7.3f %6.0f %6.0f %8.1f\n", r$trial,
                r$sampler, r$seconds, r$rhat, r$bulk, r$tail, r$slowest, r$cell_rhat,
                r$cell_bulk, r$cell_tail, r$cell_per_s))
  }
  cat("\n")
}

# ---- 1. the default call -----------------------------------------------------------

default_section <- function() {
  cat("1. The default fit_ammi() call (4 chains x 2000 iterations, 1000 warm-up), sampler\n")
  cat("   \"auto\" and \"augment\". Main: mu, sigma2, tau, delta, lambda (worst of each column);\n")
  cat("   cell: the worst cell mean. Goals: R-hat <= 1.01, bulk and tail ESS >= 400, worst cell\n")
  cat("   ESS >= 200.\n\n")
  rows <- NULL
  for (shape in shapes) {
    for (sampler in c("auto", "augment")) {
      r <- run_default(shape, sampler)
      r$trial <- shape$name
      rows <- rbind(rows, r)
      print_rows(r)
    }
  }
  rows
}

# ---- 2. against JAGS ---------------------------------------------------------------

jags_section <- function() {
  if (!requireNamespace("rjags", quietly = TRUE)) {
    cat("2. skipped: rjags is not installed\n\n")
    return(invisible())
  }
  d <- sim_sparse(40, 20, 1)
  # korvane first: running JAGS changes the session's random-number settings, and the
  # draws (not their law) of a later fit with them.
  t_k <- cpu(fit <- suppressWarnings(fit_ammi(d, "yield", "genotype", "environment",
                                              n_terms = 2, seed = 1)))
  source(file.path(script_dir, "jags_model.R"))
  suppressMessages(library(rjags))
  g <- as.integer(factor(d$genotype)); e <- as.integer(factor(d$environment))
  I <- max(g); J <- max(e); Q <- 2
  n_burn <- 1000; n_keep <- 4000
  data <- list(y = d$yield, gen = g, env = e, N = nrow(d), I = I, J = J, Q = Q)
  m <- tapply(d$yield, list(g, e), mean)
  m[is.na(m)] <- mean(m, na.rm = TRUE)
  s <- svd(sweep(sweep(m, 1, rowMeans(m)), 2, colMeans(m)) + mean(m))
  sq <- sqrt(s$d[1:Q])
  inits <- list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 7, mu = mean(m), prec = 1,
                tau_raw = numeric(I), delta_raw = numeric(J),
                u_raw = sweep(s$u[, 1:Q], 2, sq, "*"), v_raw = sweep(s$v[, 1:Q], 2, sq, "*"))
  model <- rjags::jags.model(textConnection(jags_model(FALSE)), data = data, inits = inits,
                             n.chains = 1, n.adapt = 500, quiet = TRUE)
  t <- cpu({
    update(model, n_burn, progress.bar = "none")
    samp <- rjags::coda.samples(model, c("mu", "tau", "delta", "u", "v"), n_keep,
                                progress.bar = "none")
  })
  sm <- as.matrix(samp[[1]])
  col <- function(name) sm[, grep(paste0("^", name, "(\\[|$)"), colnames(sm)), drop = FALSE]
  u <- col("u"); v <- col("v"); tau <- col("tau"); delta <- col("delta"); mu <- col("mu")[, 1]
  cells <- t(vapply(seq_len(n_keep), function(k) {
    as.vector(mu[k] + outer(tau[k, ], delta[k, ], "+") +
                matrix(u[k, ], I) %*% t(matrix(v[k, ], J)))
  }, numeric(I * J)))
  jags_cell <- min(apply(cells, 2, posterior::ess_bulk))
  cube <- korvane:::cell_mean_cube(fit, all_cells(fit))
  k_cell <- min(korvane:::convergence_diagnostics(cube)$ess_bulk)
  cat("2. Worst cell-mean bulk ESS per CPU second, simulated 40 x 20, 55 % of cells empty,\n")
  cat(sprintf("   AMMI2, common variance. JAGS: 1 chain, %d burn-in + %d kept (compilation and\n",
              n_burn, n_keep))
  cat("   adaptation not counted); korvane: the default call, all of it.\n\n")
  cat(sprintf("%-28s %9s %9s %11s\n", "", "CPU s", "ESS cell", "ESS/s cell"))
  cat(sprintf("%-28s %9.1f %9.0f %11.2f\n", paste("korvane", fit$sampler), t_k, k_cell,
              k_cell / t_k))
  cat(sprintf("%-28s %9.1f %9.0f %11.2f\n", "JAGS", t, jags_cell, jags_cell / t))
  cat(sprintf("ratio: %.0fx\n\n", (k_cell / t_k) / (jags_cell / t)))
}

cat("korvane sparse-trial benchmark\n")
cat(format(Sys.time()), "| R", R.version$major, ".", R.version$minor,
    "| korvane", as.character(utils::packageVersion("korvane")), "\n\n", sep = "")
if ("--jags" %in% args) {
  jags_section()
} else {
  default_section()
  if (!"--no-jags" %in% args) jags_section()
}
