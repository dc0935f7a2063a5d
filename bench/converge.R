# Time to a converged fit on sparse breeding-shaped trials: the default fit_ammi() call
# (iter = "auto", four chains) on the simulated shapes of bench/breeding_trials.R and on
# the public trials of that shape, in both variance modes.
#
#   R_LIBS=<library> Rscript bench/converge.R [trial ...] [--variance common|environment]
#       [--workers 2] [--fixed]
#
# Reported per trial: CPU seconds of the call (the chains run one after another in this
# process unless --workers asks for a multisession plan, whose workers' time is then not
# counted; give the wall time instead), wall seconds, where the run stopped (status,
# iterations per chain, warm-up extensions), the seconds spent checking, the worst
# parameter and cell diagnostics of the fit's own record, and the bulk ESS per CPU second
# of the slowest lambda and of the worst cell (from the kept draws, the cells screened as
# the record's check did).
# --fixed: instead, a fixed run of 2 chains x 1500 iterations (750 warm-up) with one error
# variance per environment, and the bulk ESS of mu and lambda.
suppressPackageStartupMessages(library(korvane))
args <- commandArgs(trailingOnly = TRUE)
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
source(file.path(here, "breeding_trials.R"))
variance <- bench_option(args, "--variance", "common")
workers <- as.integer(bench_option(args, "--workers", "1"))
if (workers > 1L) future::plan(future::multisession, workers = workers)
named <- args[!grepl("^--", args) & !args %in% c(variance, as.character(workers))]

trials <- function() {
  sims <- lapply(names(breeding_shapes), function(s) {
    list(name = paste("simulated", s), data = function() breeding_trial(s, seed = 2),
         cols = c("yield", "genotype", "environment"), Q = breeding_shapes[[s]]$Q)
  })
  pub <- public_sparse_trials()
  pubs <- lapply(names(pub), function(p) {
    list(name = p, data = function() pub[[p]], cols = c("yield", "gen", "env"),
         Q = if (grepl("211x103", p)) 3 else 2)
  })
  out <- c(sims, pubs)
  if (length(named)) {
    out <- Filter(function(t) any(vapply(named, grepl, logical(1), x = t$name, fixed = TRUE)),
                  out)
  }
  out
}

timed <- function(expr) {
  t0 <- proc.time()
  value <- force(expr)
  t <- proc.time() - t0
  list(value = value, cpu = sum(t[c("user.self", "sys.self")]), wall = t[["elapsed"]])
}

slowest_lambda <- function(fit) {
  d <- korvane:::convergence_diagnostics(korvane:::draws_cube(fit, "lambda"))
  min(d$ess_bulk)
}

default_call <- function(t) {
  d <- t$data()
  run <- timed(withCallingHandlers(
    fit_ammi(d, t$cols[1], t$cols[2], t$cols[3], n_terms = t$Q, variance = variance,
             seed = 1, progress = FALSE),
    korvane_warning_unconverged = function(w) invokeRestart("muffleWarning")))
  fit <- run$value
  r <- fit$convergence$reached
  cell_bulk <- r$value[r$group == "cells" & r$criterion == "bulk ESS"]
  cat(sprintf(paste("%-26s %-6s CPU %6.1f s wall %6.1f s | %-10s iter %6d restarts %d",
                    "checks %2d (%5.1f s) | params R-hat %.3f bulk %4.0f tail %4.0f |",
                    "cells R-hat %.3f bulk %4.0f tail %4.0f | ESS/s lambda %6.2f worst cell",
                    "%6.2f\n"),
              t$name, variance, run$cpu, run$wall, fit$auto$status, fit$iter,
              fit$auto$restarts, fit$auto$checks, fit$auto$checking, r$value[1], r$value[2],
              r$value[3], r$value[4], cell_bulk, r$value[6], slowest_lambda(fit) / run$cpu,
              cell_bulk / run$cpu))
  missed <- r[!r$met, , drop = FALSE]
  if (nrow(missed)) {
    cat(sprintf("    missed: %s\n", paste(sprintf("%s %s %.3g (%s)", missed$group,
                                                  missed$criterion, missed$value,
                                                  missed$worst), collapse = "; ")))
  }
}

fixed_call <- function(t) {
  d <- t$data()
  run <- timed(suppressWarnings(fit_ammi(
    d, t$cols[1], t$cols[2], t$cols[3], n_terms = t$Q, variance = "environment",
    chains = 2, iter = 1500, seed = 1, progress = FALSE, pointwise = FALSE)))
  fit <- run$value
  main <- korvane:::convergence_diagnostics(unclass(korvane:::main_draws(fit)))
  pick <- main[grepl("^mu$|^lambda", main$variable), ]
  cat(sprintf("%-26s 2 x 1500, per environment: CPU %6.1f s | bulk ESS %s\n", t$name,
              run$cpu, paste(sprintf("%s %.0f", pick$variable, pick$ess_bulk),
                             collapse = ", ")))
}

cat("korvane: time to a converged fit on sparse trials\n")
cat(format(Sys.time()), "| korvane", as.character(utils::packageVersion("korvane")),
    "| workers", workers, "\n")
for (t in trials()) if ("--fixed" %in% args) fixed_call(t) else default_call(t)
