# Rules for choosing the number of AMMI terms from compare_terms()'s cross-validation,
# compared on one-plot-per-cell trials: the trials of heldout.R (from the per-cell scores
# it keeps) and public trials that script does not use (a fresh check, so that no rule is
# judged only on the trials it was studied on).
#
#   Rscript validation/term_rules.R             (after validation/heldout.R; R_LIBS as usual)
#   Rscript validation/term_rules.R no-fresh    (heldout.R's trials only, no fits)
#
# Every trial is cross-validated twice, as in heldout.R: compare_terms()'s default run
# (seed 1, 0:4 terms, extended while the best is the largest) and an independent one
# (seed 2, other folds and fold fits). A rule chooses from the per-cell held-out scores
# of one partition and is judged by the held-out RMSE of the cell means of the other, as
# the ratio of its choice's RMSE to the best number's (goal: at most 1.05); both ways
# round, over the numbers of terms both partitions compared. Writes
# validation/results/term_rules.md; the fresh trials' scores are kept in
# validation/results/term_rules_scores.rds.

args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(korvane))
here <- if (dir.exists("validation")) "validation" else "."
source(file.path(here, "agridat_trial.R"))
future::plan(future::sequential)
fresh_path <- file.path(here, "results", "term_rules_scores.rds")
fresh <- c(ortiz.tomato = "ortiz.tomato.yield", digby.jointregression = "digby.jointregression",
           butron.maize = "butron.maize")

compare <- function(d, ...) {
  cmp <- suppressMessages(compare_terms(d, response = "yield", genotype = "gen",
                                        environment = "env", chains = 2, iter = 1000,
                                        warmup = 500, keep_fits = FALSE, progress = FALSE, ...))
  cmp[c("table", "heldout", "chosen")]
}
saved <- if (file.exists(fresh_path)) readRDS(fresh_path) else list()
if ("no-fresh" %in% args) fresh <- fresh[names(fresh) %in% names(saved)]
for (name in setdiff(names(fresh), names(saved))) {
  d <- agri(fresh[[name]])
  d <- d[!is.na(d$yield), c("gen", "env", "yield")]
  t0 <- proc.time()[["user.self"]]
  cv <- compare(d, n_terms = 0:4, seed = 1)
  saved[[name]] <- list(cv = cv, independent = compare(d, n_terms = 0:max(cv$table$n_terms),
                                                       seed = 2, extend = FALSE))
  cat(name, "done,", round(proc.time()[["user.self"]] - t0), "s CPU\n")
  saveRDS(saved, fresh_path)
}
runs <- c(readRDS(file.path(here, "results", "heldout_scores.rds")), saved[names(fresh)])

# A partition's cells x terms matrix of held-out lpd ("lpd") or squared error ("se").
cell_matrix <- function(run, what, qs) {
  sapply(run$heldout[paste0("Q", qs)], function(x) {
    x <- x[order(x$cell), ]
    if (what == "lpd") x$lpd else (x$observed - x$predicted)^2
  })
}
# The fewest terms whose total score is within k standard errors (of the paired per-cell
# difference), or within `floor` units, of the best; sign +1 for scores to maximise.
within_best <- function(m, k, sign = 1, floor = 0) {
  m <- sign * m
  best <- which.max(colSums(m))
  diff <- m - m[, best]
  se <- sqrt(nrow(m) * apply(diff, 2, stats::var))
  min(which(colSums(diff) >= -pmax(k * se, floor)))
}
# Forward: add terms while the next one improves the elpd by more than one standard error
# of their paired difference.
forward <- function(m) {
  q <- 1L
  while (q < ncol(m)) {
    d <- m[, q + 1L] - m[, q]
    if (sum(d) <= sqrt(nrow(m) * stats::var(d))) break
    q <- q + 1L
  }
  q
}
rules <- list(
  `one-SE elpd (default)` = function(lpd, se) within_best(lpd, 1),
  `half-SE elpd` = function(lpd, se) within_best(lpd, 0.5),
  `best elpd` = function(lpd, se) within_best(lpd, 0),
  `within max(1 SE, 4) elpd` = function(lpd, se) within_best(lpd, 1, floor = 4),
  `forward, one SE elpd` = function(lpd, se) forward(lpd),
  `one-SE squared error` = function(lpd, se) within_best(se, 1, -1),
  `best squared error` = function(lpd, se) within_best(se, 0, -1)
)

rows <- list()
for (name in names(runs)) {
  pair <- runs[[name]]
  qs <- intersect(pair$cv$table$n_terms, pair$independent$table$n_terms)
  qs <- sort(qs)
  for (way in list(c("cv", "independent"), c("independent", "cv"))) {
    chooser <- pair[[way[1]]]
    judge <- sqrt(colMeans(cell_matrix(pair[[way[2]]], "se", qs)))
    lpd <- cell_matrix(chooser, "lpd", qs)
    se <- cell_matrix(chooser, "se", qs)
    for (rule in names(rules)) {
      k <- rules[[rule]](lpd, se)
      rows[[length(rows) + 1L]] <- data.frame(
        trial = name, fresh = name %in% names(fresh), chooser = way[1], rule = rule,
        choice = qs[k], ratio = judge[k] / min(judge))
    }
  }
}
tab <- do.call(rbind, rows)
tab$rule <- factor(tab$rule, names(rules))
by_rule <- do.call(rbind, lapply(split(tab, tab$rule), function(r) {
  data.frame(rule = as.character(r$rule[1]), cases = nrow(r), misses = sum(r$ratio > 1.05),
             misses_fresh = sum(r$ratio[r$fresh] > 1.05),
             mean_ratio = round(mean(r$ratio), 4), worst_ratio = round(max(r$ratio), 3))
}))
wide <- do.call(rbind, lapply(split(tab, list(tab$trial, tab$rule), drop = TRUE), function(r) {
  data.frame(trial = r$trial[1], rule = as.character(r$rule[1]),
             choices = paste(r$choice, collapse = " / "),
             ratios = paste(sprintf("%.3f", r$ratio), collapse = " / "))
}))
wide <- wide[order(match(wide$trial, names(runs)), match(wide$rule, names(rules))), ]
curves <- do.call(rbind, lapply(names(runs), function(name) {
  do.call(rbind, lapply(c("cv", "independent"), function(w) {
    t <- runs[[name]][[w]]$table
    t <- t[order(t$n_terms), ]
    data.frame(trial = name, partition = w, rmse = paste(signif(t$rmse, 3), collapse = " "),
               elpd = paste(round(t$elpd_cv, 1), collapse = " "))
  }))
}))
md <- function(df) {
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(df, 1, function(r) paste("|", paste(trimws(format(r)), collapse = " | "), "|")))
}
writeLines(c(
  "# Rules for the number of terms, judged on held-out cells",
  "",
  paste0("Made by `Rscript validation/term_rules.R` on ", Sys.Date(), ". Each trial is ",
         "cross-validated over two independent partitions of its cells (seed 1, the default ",
         "run of heldout.R, and seed 2; 10 folds, fold fits of one chain of 2000, a quarter warm-up). A rule chooses from ",
         "one partition and is judged by the other's held-out RMSE of the cell means: the ",
         "ratio of its choice's RMSE to the best number's (goal <= 1.05), both ways round. ",
         "Fresh trials (not in heldout.R): ", paste(names(fresh), collapse = ", "), "."),
  "",
  "## By rule", "", md(by_rule), "",
  "## By trial", "", "`choices` and `ratios`: choosing from seed 1 / from seed 2.", "",
  md(wide), "",
  "## Held-out RMSE and elpd of 0, 1, 2, ... terms in each partition", "", md(curves)
), file.path(here, "results", "term_rules.md"))
print(by_rule, row.names = FALSE)
