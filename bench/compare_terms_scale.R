# compare_terms() on two public sparse trials at the scale of a breeding programme, with
# the default settings (numbers of terms 0 to 3, extended while the best is the largest),
# on two cores: agridat::george.wheat (genotypes x year:location, 211 x 103, 16 % of the
# cells observed) and agridat::minnesota.barley.yield (genotypes x site:year, 235 x 164,
# 5 %), the cell means (one value per cell). Run from the repository root with korvane
# installed (R_LIBS pointing at its library):
#
#   Rscript bench/compare_terms_scale.R            # both trials
#   Rscript bench/compare_terms_scale.R george     # one of them (george, minnesota)
#
# Prints per trial the elapsed seconds, the CPU seconds of this process and of its two
# workers (future::plan(multisession, workers = 2); read from /proc, so Linux only), the
# numbers of terms compared, the chosen one and the table. On a machine shared with other
# work the elapsed time grows with the load; the CPU seconds over two are the elapsed
# time two free cores would take, less what does not run in parallel. A report, not a
# test: nothing here passes or fails.

suppressPackageStartupMessages({
  library(korvane)
  library(agridat)
})

cell_means <- function(d, y, gen, env) {
  d <- d[!is.na(d[[y]]), ]
  key <- list(gen = factor(d[[gen]]), env = interaction(d[env], drop = TRUE, sep = ":"))
  out <- stats::aggregate(list(yield = d[[y]]), key, mean)
  out$gen <- droplevels(out$gen)
  out$env <- droplevels(out$env)
  out
}

trials <- list(
  george = function() cell_means(agridat::george.wheat, "yield", "gen", c("year", "loc")),
  minnesota = function() cell_means(agridat::minnesota.barley.yield, "yield", "gen",
                                    c("site", "year"))
)
chosen <- commandArgs(trailingOnly = TRUE)
if (length(chosen)) trials <- trials[chosen]

future::plan(future::multisession, workers = 2)
# CPU seconds of the workers so far: those of the processes whose command line names
# this one as their parent
workers_cpu <- function() {
  pids <- list.files("/proc", pattern = "^[0-9]+$")
  mine <- paste0("parallelly.parent=", Sys.getpid())
  total <- 0
  for (pid in pids) {
    cmd <- tryCatch(readBin(file.path("/proc", pid, "cmdline"), "raw", 1e5),
                    error = function(e) raw(0))
    if (!grepl(mine, rawToChar(cmd[cmd != 0]), fixed = TRUE)) next
    stat <- strsplit(sub(".*\\) ", "", readLines(file.path("/proc", pid, "stat"))), " ")[[1]]
    total <- total + sum(as.numeric(stat[12:13])) / 100
  }
  total
}
cat("korvane", format(utils::packageVersion("korvane")), "|", R.version.string, "|",
    format(Sys.time(), "%Y-%m-%d %H:%M"), "| load average",
    readLines("/proc/loadavg", warn = FALSE), "\n\n")
for (name in names(trials)) {
  d <- trials[[name]]()
  before <- workers_cpu()
  t0 <- proc.time()
  cmp <- compare_terms(d, "yield", "gen", "env", n_terms = 0:3, seed = 1, progress = FALSE)
  t1 <- proc.time() - t0
  after <- workers_cpu()
  cat(sprintf("%s: %d x %d, %.1f %% of the cells observed\n", name, nlevels(d$gen),
              nlevels(d$env), 100 * nrow(d) / (nlevels(d$gen) * nlevels(d$env))))
  cat(sprintf("elapsed %.0f s; CPU %.0f s in this process, %.0f s in the workers\n",
              t1[["elapsed"]], t1[["user.self"]] + t1[["sys.self"]], after - before))
  cat("terms compared:", sort(cmp$table$n_terms), "; chosen:", cmp$chosen, "\n")
  print(cmp)
  cat("\n")
}
