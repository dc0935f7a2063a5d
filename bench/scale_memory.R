# Memory of fits at the scale of a breeding programme: a simulated trial of 2000 genotypes
# x 100 environments with 5 % of the cells observed (2 replicates each), fitted with and
# without `keep`. Run from the repository root with korvane installed (R_LIBS pointing at
# its library):
#
#   Rscript bench/scale_memory.R            # about 5 minutes
#   Rscript bench/scale_memory.R --quick    # 500 x 50, for development
#
# For each fit it prints the size of the fit object (object.size) and the peak memory of
# the R heap during the fit and its summary() (gc(reset = TRUE) before, the "max used"
# columns of gc() after, in a fresh R process per measurement so that one's garbage does
# not raise the next one's heap), then the same for fitted() and which_won_where() of the
# complete fit, which form the cell means of every draw a block at a time. R records its
# "max used" at each collection, so the peak is the heap R grew to, garbage included (what
# the process really holds), and moves in steps of its collection trigger. The compiled
# routine's own work arrays are not part of the R heap and are small next to the draws.
# This is a report, not a test: nothing here passes or fails.

suppressPackageStartupMessages(library(korvane))

quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
shape <- if (quick) c(500, 50) else c(2000, 100)
trial <- simulate_trial(shape[1], shape[2], n_replicates = 2, n_terms = 3,
                        absent_cells = 0.95, seed = 17)
n_cells <- prod(shape)
observed <- nrow(unique(trial[c("genotype", "environment")]))

mb <- function(bytes) sprintf("%8.1f MB", bytes / 2^20)

# Peak R heap (Ncells + Vcells, "max used") while `expr` is evaluated, and its value.
peak_of <- function(expr) {
  invisible(gc(reset = TRUE))
  start <- proc.time()[["elapsed"]]
  value <- force(expr)
  seconds <- proc.time()[["elapsed"]] - start
  g <- gc()
  used <- sum(g[, "max used"] * c(56, 8))
  list(value = value, peak = used, seconds = seconds)
}

measure <- function(label, fit_call) {
  run <- peak_of({
    fit <- fit_call()
    s <- suppressWarnings(summary(fit))
    fit
  })
  fit <- run$value
  cat(sprintf("%-44s %s %s %7.1f s\n", label, mb(utils::object.size(fit)), mb(run$peak),
              run$seconds))
  invisible(fit)
}

chains <- 4
iter <- if (quick) 600 else 1500
warmup <- if (quick) 200 else 500
stab_chains <- 2
stab_iter <- if (quick) 300 else 350
stab_warmup <- if (quick) 100 else 250

ammi <- function(keep = NULL) {
  function() fit_ammi(trial, "yield", "genotype", "environment", n_terms = 3,
                      chains = chains, iter = iter, warmup = warmup, seed = 1,
                      progress = FALSE, keep = keep)
}
stab <- function(keep = NULL) {
  function() fit_stability(trial, "yield", "genotype", "environment", chains = stab_chains,
                           iter = stab_iter, warmup = stab_warmup, seed = 1,
                           progress = FALSE, keep = keep)
}
kept <- chains * (iter - warmup)
stab_kept <- stab_chains * (stab_iter - stab_warmup)
cases <- list(
  list(label = sprintf("AMMI Q=3, %d draws, everything kept", kept), fit = ammi()),
  list(label = sprintf("AMMI Q=3, %d draws, keep = c(\"effects\", \"terms\")", kept),
       fit = ammi(c("effects", "terms"))),
  list(label = sprintf("AMMI Q=3, %d draws, keep = \"terms\"", kept), fit = ammi("terms")),
  list(label = sprintf("ER, %d draws, everything kept", stab_kept), fit = stab()),
  list(label = sprintf("ER, %d draws, keep = c(\"effects\", \"regression\")", stab_kept),
       fit = stab(c("effects", "regression"))),
  list(label = "methods", fit = ammi()))

# One case per R process; the parent prints the header and collects the lines.
case <- sub("^--case=", "", grep("^--case=", commandArgs(trailingOnly = TRUE), value = TRUE))
if (length(case)) {
  this <- cases[[as.integer(case)]]
  if (this$label != "methods") {
    measure(this$label, this$fit)
  } else {
    full <- this$fit()
    cat(sprintf("(all cell means at once would take %s)\n", trimws(mb(8 * n_cells * kept))))
    for (method in c("fitted", "which_won_where")) {
      run <- peak_of(get(method)(full))
      cat(sprintf("%-44s %s %s %7.1f s\n", paste0(method, "()"),
                  mb(utils::object.size(run$value)), mb(run$peak), run$seconds))
    }
  }
  quit(save = "no")
}

cat("korvane scale_memory\n", format(Sys.time(), "%Y-%m-%d %H:%M:%S"), "| R",
    as.character(getRversion()), "| korvane", as.character(utils::packageVersion("korvane")),
    "\n\n")
cat(sprintf("Trial: %d genotypes x %d environments = %s cells, %d observed (%.1f %%), %d plots\n\n",
            shape[1], shape[2], format(n_cells, big.mark = ",", scientific = FALSE), observed,
            100 * observed / n_cells, nrow(trial)))
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
rscript <- file.path(R.home("bin"), "Rscript")
for (k in seq_along(cases)) {
  if (cases[[k]]$label == "methods") {
    cat(sprintf("\n%-44s %11s %11s %9s\n", "methods of the complete AMMI fit", "result",
                "peak heap", "time"))
  } else if (k == 1L) {
    cat(sprintf("%-44s %11s %11s %9s\n", "fit + summary()", "object", "peak heap", "time"))
  }
  cat(system2(rscript, c(script, paste0("--case=", k), if (quick) "--quick"), stdout = TRUE),
      sep = "\n")
}
