# CPU time of a default fit followed by waic() against the same fit without the per-plot
# statistics, and against a fit whose sampler accumulates them at every kept iteration
# (pointwise = TRUE) followed by waic(), on complete simulated trials and on the soybean
# trial (agridat::gauch.soy). Run with the package installed:
#   Rscript bench/fit_stats.R [repetitions] [plots per simulated cell]
# The three variants run in turn within each repetition, so that a change of the machine's
# load falls on all of them; the table shows each variant's median.
library(korvane)

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[[1L]]) else 3L
n_rep <- if (length(args) >= 2L) as.integer(args[[2L]]) else 2L

cpu <- function(expr) {
  start <- proc.time()
  force(expr)
  used <- proc.time() - start
  used[["user.self"]] + used[["sys.self"]]
}

# The fit without statistics: the same call with the step that forms them once the run
# ends taken out.
settle <- korvane:::settle_pointwise
without_statistics <- function(run) {
  utils::assignInNamespace("settle_pointwise", function(fit) fit, "korvane")
  on.exit(utils::assignInNamespace("settle_pointwise", settle, "korvane"))
  run()
}

simulated <- function(n_i, n_j, n_terms) {
  list(label = sprintf("%d x %d, Q = %d", n_i, n_j, n_terms), n_terms = n_terms,
       data = simulate_trial(n_i, n_j, n_replicates = n_rep, n_terms = n_terms, seed = 1),
       columns = list(response = "yield", genotype = "genotype",
                      environment = "environment"))
}
data(gauch.soy, package = "agridat")
trials <- list(
  simulated(7, 55, 4), simulated(20, 400, 3), simulated(1000, 50, 3),
  list(label = "gauch.soy, Q = 2, by env", n_terms = 2, data = gauch.soy,
       columns = list(response = "yield", genotype = "gen", environment = "env",
                      replicate = "rep", variance = "environment")))
runs <- list(c(chains = 1, iter = 1000), c(chains = 4, iter = 2000))

time_variants <- function(trial, run) {
  fit <- function(pointwise = FALSE) {
    do.call(fit_ammi, c(list(trial$data), trial$columns,
                        list(n_terms = trial$n_terms, chains = run[["chains"]],
                             iter = run[["iter"]], seed = 1, progress = FALSE,
                             pointwise = pointwise)))
  }
  times <- NULL
  for (k in seq_len(reps)) {
    none <- cpu(plain <- without_statistics(fit))
    default <- cpu(waic(fit()))
    accumulated <- cpu(waic(fit(pointwise = TRUE)))
    forming <- cpu(korvane:::pointwise_from_draws(plain))
    times <- rbind(times, c(none = none, default = default, accumulated = accumulated,
                            forming = forming))
  }
  out <- apply(times, 2L, stats::median)
  c(out, plots = length(plain$data$y_obs), sampler = plain$sampler)
}

cat(sprintf("korvane fit statistics benchmark, %s, R %s, korvane %s\n", format(Sys.time()),
            getRversion(), utils::packageVersion("korvane")))
cat(sprintf("CPU seconds, median of %d repetitions; simulated trials complete with %d plots",
            reps, n_rep), "per cell\n\n")
cat(sprintf("%-26s %7s %9s %8s %8s %7s %8s %7s %8s %7s\n", "trial", "plots", "run", "none",
            "default", "cost", "accum.", "cost", "forming", "share"))
for (trial in trials) for (run in runs) {
  t <- time_variants(trial, run)
  num <- function(key) as.numeric(t[[key]])
  cat(sprintf("%-26s %7s %9s %8.2f %8.2f %6.1f%% %8.2f %6.1f%% %8.3f %6.1f%%\n",
              trial$label, t[["plots"]], sprintf("%d x %d", run[["chains"]], run[["iter"]]),
              num("none"), num("default"), 100 * (num("default") / num("none") - 1),
              num("accumulated"), 100 * (num("accumulated") / num("none") - 1),
              num("forming"), 100 * num("forming") / num("none")))
}
cat("\nnone: fit_ammi() without the per-plot statistics; default: fit_ammi() (statistics",
    "formed once the run ends) and waic(); accum.: fit_ammi(pointwise = TRUE) and waic();",
    "cost: against none; forming: the statistics formed from the default fit's draws alone,",
    "and share: forming / none, the default's extra cost without the noise of a second fit.\n")
