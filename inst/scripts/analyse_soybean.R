# Bayesian analysis of the New York soybean trial (Gauch's 7 genotypes in 55
# environments, 2 to 4 replicates): choice of the number of AMMI terms by
# cross-validation over cells, the chosen AMMI model with one error variance per
# environment, an Eberhart-Russell stability analysis, probabilities of superior
# performance, which won where, mega-environments, rank distributions, AMMI stability, the
# GGE views, the pictures, the tables (CSV and a workbook) and an HTML report of all of
# them.
#
# Usage:
#   Rscript analyse_soybean.R [--output=DIR] [--iter=N] [--warmup=N] [--chains=N]
#                             [--workers=N] [--seed=N] [--cv_iter=N]
# Each setting can also come from the environment: KORVANE_OUTPUT, KORVANE_ITER,
# KORVANE_WARMUP, KORVANE_CHAINS, KORVANE_WORKERS, KORVANE_SEED, KORVANE_CV_ITER.
# Command-line values win. Defaults: output ./output, 4 chains run until they have
# converged (iter "auto", starting with 500 iterations of warm-up; the fits that compare
# numbers of terms run 600, the chosen one is continued to the targets), as many
# parallel workers as chains and cores allow, cross-validation fold fits of 2000
# iterations. A whole --iter runs chains of that fixed length.

started <- proc.time()[["elapsed"]]

setting <- function(name, default) {
  args <- commandArgs(trailingOnly = TRUE)
  flag <- paste0("--", name, "=")
  hit <- args[startsWith(args, flag)]
  if (length(hit)) return(sub(flag, "", hit[length(hit)], fixed = TRUE))
  env <- Sys.getenv(paste0("KORVANE_", toupper(name)), unset = "")
  if (nzchar(env)) return(env)
  default
}
whole <- function(name, default, min = 1) {
  value <- suppressWarnings(as.numeric(setting(name, default)))
  if (length(value) != 1L || is.na(value) || value != round(value) || value < min) {
    stop(sprintf("--%s must be a whole number of at least %d", name, min), call. = FALSE)
  }
  as.integer(value)
}

output <- setting("output", "output")
auto <- identical(setting("iter", "auto"), "auto")
iter <- if (auto) "auto" else whole("iter", 2000)
warmup <- whole("warmup", if (auto) 500L else min(1000L, iter %/% 2L), min = 0)
chains <- whole("chains", 4)
cv_iter <- whole("cv_iter", if (auto) 2000L else min(iter, 2000L), min = 20)
seed <- whole("seed", 20261215, min = 0)
cores <- max(1L, parallel::detectCores(logical = FALSE), na.rm = TRUE)
workers <- whole("workers", min(chains, cores))
if (!auto && warmup >= iter) stop("--warmup must be smaller than --iter", call. = FALSE)

suppressPackageStartupMessages({
  library(korvane)
  library(ggplot2)
})
if (!requireNamespace("agridat", quietly = TRUE)) {
  stop("the agridat package is needed for the soybean data: run tools/setup.sh", call. = FALSE)
}
dir.create(output, recursive = TRUE, showWarnings = FALSE)
output <- normalizePath(output)

if (workers > 1L) {
  future::plan(future::multisession, workers = workers)
} else {
  future::plan(future::sequential)
}

report_path <- file.path(output, "report.txt")
report <- file(report_path, open = "wt")
sink(report, split = TRUE)
# Each section records when it began, so that the report ends with the time of each step.
steps <- data.frame(step = character(0), started = numeric(0))
section <- function(title) {
  steps[nrow(steps) + 1L, ] <<- list(title, proc.time()[["elapsed"]])
  cat("\n", title, "\n", strrep("=", nchar(title)), "\n", sep = "")
}

soy <- agridat::gauch.soy
soy$gen <- as.character(soy$gen)
soy$env <- as.character(soy$env)

section("New York soybean trial (agridat::gauch.soy)")
cat(sprintf("%d plots, %d genotypes, %d environments; plots per cell: %s\n", nrow(soy),
            length(unique(soy$gen)), length(unique(soy$env)),
            paste(names(table(table(soy$gen, soy$env))), "x",
                  table(table(soy$gen, soy$env)), collapse = ", ")))
cat(sprintf("Sampler: %d chains of %s iterations (%d warm-up%s), %d worker%s, seed %d\n",
            chains, if (auto) "as many" else format(iter), warmup,
            if (auto) " to start with" else "", workers, if (workers > 1) "s" else "", seed))

run <- list(soy, response = "yield", genotype = "gen", environment = "env",
            replicate = "rep", chains = chains, iter = iter, warmup = warmup, seed = seed,
            progress = FALSE)
# The fits to the whole trial that compare numbers of terms serve the cross-validation as
# templates (their draws are not scored) and draw the lambda picture: with iter "auto" they
# run their 500 warm-up iterations and 100 more (400 draws in four chains for the
# picture), and the chosen one is then continued until every summarised parameter and
# cell mean has converged, as is the stability fit.
compare_run <- if (auto) modifyList(run, list(iter = 600L, warmup = 500L)) else run
# Every number of terms the trial allows (an AMMI model has at most min(I, J) - 1) is
# compared at once, so that all fold fits share the workers in one round instead of the
# extension adding one number at a time.
most_terms <- min(length(unique(soy$gen)), length(unique(soy$env))) - 1L

section("Number of multiplicative terms (cross-validation over cells)")
cmp <- do.call(compare_terms, c(compare_run, list(variance = "environment",
                                                  n_terms = 0:most_terms, cv_iter = cv_iter)))
print(cmp)
write.csv(cmp$table, file.path(output, "term_comparison.csv"), row.names = FALSE)

q <- cmp$chosen
fit <- cmp$fits[[paste0("Q", q)]]
if (auto) fit <- extend_fit(fit, "auto", progress = FALSE)
save_png <- function(plot, name, width = 9, height = 7) {
  path <- file.path(output, name)
  ggsave(path, plot, width = width, height = height, dpi = 120, bg = "white")
  path
}
# The stability and GGE fits run on the workers (their chains one after another there),
# with their summaries, tables and pictures, while this process reports on the AMMI fit
# and draws its pictures; draws do not depend on where a fit runs. With one worker the
# plan is sequential and they run here, now.
stab_future <- future::future({
  stab <- do.call(fit_stability, c(run, list(model = "eberhart_russell")))
  list(fit = stab, summary = summary(stab), superior = prob_superior(stab, intensity = 0.2),
       pictures = c(save_png(plot(stab, type = "mean_slope"), "stability.png", 8, 6),
                    save_png(plot(stab, type = "deviation"), "deviation.png", 8, 5)))
}, seed = NULL, packages = c("korvane", "ggplot2"))
gge_future <- future::future({
  gge <- do.call(fit_ammi, c(run, list(model = "gge", n_terms = 2, variance = "environment")))
  list(fit = gge, tables = export_results(gge, file.path(output, "tables_gge")),
       views = c(
         gge_polygon = save_png(plot(gge, type = "which_won_where", labels = character(0)),
                                "gge_which_won_where.png", 9, 8),
         gge_environments = save_png(plot(gge, type = "discriminativeness"),
                                     "gge_environments.png", 8, 7),
         gge_mean_stability = save_png(plot(gge, type = "mean_stability"),
                                       "gge_mean_stability.png", 8, 6)))
}, seed = NULL, packages = c("korvane", "ggplot2"))

section(sprintf("AMMI model with %d term%s and one error variance per environment", q,
                if (q == 1) "" else "s"))
fit_summary <- summary(fit)
print(fit_summary)

section("Probability of superior performance (AMMI)")
sup <- prob_superior(fit, intensity = 0.2, pairwise = TRUE)
print(sup)
write.csv(sup$overall, file.path(output, "prob_superior_ammi.csv"), row.names = FALSE)

# A biplot needs two terms; when fewer are chosen it is drawn from the two-term fit
# and says so, next to the AMMI1 view of the chosen model.
biplot_fit <- if (q >= 2) fit else cmp$fits[["Q2"]]
ammi_pictures <- c(
  save_png(plot(biplot_fit, type = "biplot") +
             labs(caption = if (q < 2) sprintf("Drawn from the 2-term fit; cross-validation chose %d term%s.", q,
                                               if (q == 1) "" else "s")),
           "biplot.png", 10, 9),
  if (q >= 1) save_png(plot(fit, type = "ammi1"), "ammi1.png"),
  save_png(plot(cmp$fits[[length(cmp$fits)]], type = "lambda"), "lambda.png", 8, 5),
  save_png(plot(cmp), "terms.png", 8, 4),
  save_png(plot(fit, type = "trace"), "trace.png", 8, 2 + 1.5 * (q + 2))
)
superior_pictures <- c(
  save_png(plot(sup, type = "overall"), "prob_superior.png", 8, 5),
  save_png(plot(sup, type = "environment"), "prob_superior_environments.png", 7, 10)
)
won <- which_won_where(fit)
mega <- mega_environments(won)
ranks <- rank_probabilities(fit)
waasb <- if (q >= 1) stability_index(fit, index = "waasb")
tables <- export_results(fit, file.path(output, "tables"))
ammi_views <- c(
  which_won_where = save_png(plot(won), "which_won_where.png", 9, 5),
  mega_environments = save_png(plot(mega), "mega_environments.png", 8, 10),
  ranks = save_png(plot(ranks), "ranks.png", 8, 4),
  mean_stability = if (q >= 1) save_png(plot(waasb), "mean_stability.png", 8, 6)
)

section("Eberhart-Russell stability analysis")
stability <- future::value(stab_future)
stab <- stability$fit
stab_summary <- stability$summary
print(stab_summary)
sup_stab <- stability$superior
print(sup_stab)
write.csv(sup_stab$overall, file.path(output, "prob_superior_stability.csv"), row.names = FALSE)
pictures <- c(ammi_pictures, stability$pictures, superior_pictures)

section("Which won where, mega-environments, ranks and stability (AMMI)")
print(won)
print(mega)
print(ranks)
if (!is.null(waasb)) print(waasb)

section("GGE views (two terms)")
gge_views <- future::value(gge_future)
gge <- gge_views$fit
gge_tables <- gge_views$tables
gge_environments <- read.csv(gge_tables[["test_environments"]])
print(gge_environments, digits = 3, row.names = FALSE)
views <- c(ammi_views, gge_views$views)
pictures <- c(pictures, views)

section("Decision")
top <- sup$overall[order(-sup$overall$prob, -sup$overall$mean), ]
cat(sprintf("Cross-validation over cells chooses %d multiplicative term%s.\n", q,
            if (q == 1) "" else "s"))
cat(sprintf("Most likely among the best %d genotypes across environments: %s\n", sup$n_best,
            paste(sprintf("%s (%.2f)", top$genotype[1:3], top$prob[1:3]), collapse = ", ")))
stable <- sup_stab$overall[order(-sup_stab$overall$prob_stability, sup_stab$overall$sd2), ]
cat(sprintf("Most likely among the %d most stable (smallest deviation variance): %s\n",
            sup_stab$n_best,
            paste(sprintf("%s (%.2f)", stable$genotype[1:3], stable$prob_stability[1:3]),
                  collapse = ", ")))
# The HTML report is a document for the breeder: the decision first, then the tables and
# pictures behind it (each picture with a sentence on how to read it), and the technical
# part (the choice of the number of terms, convergence, variances) last.
best <- cmp$table[1, ]
terms_text <- c(
  sprintf(paste("Cross-validation over cells recommends **%d multiplicative term%s**: the",
                "fewest whose held-out predictive accuracy (elpd) is within one standard error",
                "of the best."), q, if (q == 1) "" else "s"),
  if (best$n_terms != q) {
    sprintf(paste("The highest elpd was reached with %d terms%s, but %d term%s predict the",
                  "held-out cells as well within the uncertainty of the comparison, and the",
                  "simpler model is preferred."), best$n_terms,
            if (best$n_terms >= cmp$largest) ", the most this trial allows" else "", q,
            if (q == 1) "" else "s")
  })
overall <- function(sup, stability = FALSE) {
  o <- sup$overall[order(-sup$overall$prob, -sup$overall$mean), ]
  out <- data.frame(o$genotype, o$prob, o$mean, o$env_n, o$n_tested)
  names(out) <- c("genotype", sprintf("P(among the best %d)", sup$n_best), "posterior mean",
                  "environments where P > 0.5", "environments tested")
  if (stability) {
    out[[sprintf("P(among the %d most stable)", sup$n_best)]] <- o$prob_stability
    out[["deviation variance"]] <- o$sd2
  }
  out
}
groups <- data.frame("mega-environment" = mega$groups$mega_environment,
                     winner = mega$groups$winner, "P(wins in all)" = mega$groups$prob_all,
                     environments = mega$groups$n_environments, check.names = FALSE)
winners_text <- sprintf(paste("Where each wins: %s. The probability that a group's winner wins",
                              "in all its environments at once is small for large groups: read",
                              "the table of each environment's winner below."),
                        paste(sprintf("**%s** is the most probable winner in %d environment%s",
                                      md_escape(groups$winner), groups$environments,
                                      ifelse(groups$environments == 1, "", "s")),
                              collapse = "; "))
picture <- function(name, caption) stats::setNames(pictures[basename(pictures) == name], caption)
view <- function(name, caption) stats::setNames(views[[name]], caption)
header <- function(x) paste0("* ", md_escape(trimws(x$header[nzchar(trimws(x$header))])),
                             collapse = "\n")
html <- render_report(list(
  report_section("Decision", text = c(
    sprintf(paste("Most likely among the best %d of the %d genotypes by their mean yield over",
                  "all %d environments: %s."),
            sup$n_best, nrow(top), length(won$winner$environment),
            paste(sprintf("**%s** (%.2f)", md_escape(top$genotype[1:3]), top$prob[1:3]),
                  collapse = ", ")),
    winners_text,
    sprintf(paste("Most likely among the %d most stable by Eberhart and Russell (smallest",
                  "deviation variance): %s."),
            sup_stab$n_best, paste(sprintf("**%s** (%.2f)", md_escape(stable$genotype[1:3]),
                                           stable$prob_stability[1:3]), collapse = ", ")),
    terms_text),
    tables = list("Genotypes by their probability of being among the best (AMMI)" = overall(sup),
                  "Where each wins" = groups),
    pictures = picture("prob_superior.png", paste(
      "Each genotype's probability of being among the best by its mean over all environments:",
      "the longer the line, the surer; the numbers after a name are the environments it was",
      "tested in and all environments."))),
  report_section("Which won where and mega-environments",
                 tables = list("Most probable winner of each environment" = won$winner,
                               "Mega-environments" = cbind(
                                 groups, which = vapply(mega$groups$environments, paste,
                                                        character(1), collapse = ", "))),
                 pictures = c(view("which_won_where", paste(
                   "The probability that each genotype has the best cell mean in each",
                   "environment (yellow near 1, dark near 0), environments grouped by",
                   "mega-environment.")),
                   view("mega_environments", paste(
                     "For each environment, the probability that its winner is its group's",
                     "winner: short bars mark environments that belong to their group loosely.")))),
  report_section("Superior performance within each environment",
                 pictures = picture("prob_superior_environments.png", paste(
                   "The probability of being among the best in each environment (one column",
                   "each), one row per genotype: a genotype yellow across most columns is good",
                   "widely, one yellow in a few columns is good there."))),
  report_section(sprintf("The interaction pattern (AMMI, %d term%s)", q, if (q == 1) "" else "s"),
                 pictures = c(picture("biplot.png", paste(
                   "Genotypes and environments on the first two interaction terms: a genotype",
                   "does better than its mean where the environments lie in its direction from",
                   "the centre, and each ellipse holds its point with 90% posterior probability.")),
                   picture("ammi1.png", paste(
                     "Means across, scores on the first interaction term up: genotypes and",
                     "environments whose scores have the same sign favour each other.")))),
  report_section("Ranks and AMMI stability",
                 tables = c(list("Posterior ranks of the genotype means" = ranks$ranks),
                            if (!is.null(waasb)) list("WAASB stability index" = waasb$table)),
                 pictures = c(view("ranks", paste(
                   "The probability of each rank for each genotype, the best at the top: one dark",
                   "square is a sure rank, grey squares over several ranks an uncertain one.")),
                   if (!is.null(waasb)) view("mean_stability", paste(
                     "Mean yield against WAASB (smaller is more stable), with 90% credible",
                     "intervals: the genotypes at the bottom right are better and more stable",
                     "than average, and the colour is the probability of both at once.")))),
  report_section("Eberhart-Russell stability analysis",
                 tables = list("Superior performance and stability" = overall(sup_stab, TRUE)),
                 pictures = c(picture("stability.png", paste(
                   "Each genotype's mean against its slope on the environment effects: a slope",
                   "above 1 responds more than the average genotype to good environments.")),
                   picture("deviation.png", paste(
                     "Each genotype's deviation variance, its scatter about its regression line:",
                     "the smaller, the more predictable its yield from the environment's.")))),
  report_section("GGE views (two terms)",
                 tables = list("Test environments" = gge_environments,
                               "Distance from the average-environment axis" =
                                 read.csv(gge_tables[["stability_aec"]])),
                 pictures = c(view("gge_polygon", paste(
                   "The GGE which-won-where view: the genotypes at the corners of the polygon win",
                   "in the environments of their sector.")),
                   view("gge_environments", paste(
                     "Each environment's discriminating power (up) against its",
                     "representativeness (across), with 90% credible intervals: the best test",
                     "environments lie at the top right.")),
                   view("gge_mean_stability", paste(
                     "Performance along the average-environment axis (across) against the",
                     "distance from it (up, smaller is more stable): the best genotypes lie at",
                     "the bottom right.")))),
  report_section("Technical details",
                 text = c("**Number of terms.**", terms_text,
                          "**AMMI fit**: how it was made and how its chains converged.",
                          header(fit_summary),
                          "**Eberhart-Russell fit.**", header(stab_summary),
                          paste("Files: the tables as CSV files and one workbook in `tables/`",
                                "and `tables_gge/`, the pictures as PNG files, and",
                                "`report.txt`.")),
                 tables = list("Comparison of the numbers of terms (best first)" = cmp$table,
                               "Posterior summary of the AMMI fit (each environment's variance)" =
                                 as.data.frame(fit_summary$parameters),
                               "Posterior summary of the Eberhart-Russell fit" =
                                 as.data.frame(stab_summary$parameters)),
                 pictures = c(picture("terms.png", paste(
                   "Held-out predictive accuracy (elpd) by the number of terms, with one standard",
                   "error: the recommendation is the fewest terms within one standard error of",
                   "the best.")),
                   picture("lambda.png", paste(
                     "The posterior of each term's size in the largest fit compared: terms whose",
                     "sizes reach down to zero carry little beyond noise.")),
                   picture("trace.png", paste(
                     "The draws of each chain, iteration by iteration: chains that wander around",
                     "the same level like noise have converged."))))
), file.path(output, "report.html"), title = "Bayesian analysis of the New York soybean trial")
elapsed <- proc.time()[["elapsed"]] - started
ends <- c(steps$started[-1L], proc.time()[["elapsed"]])
cat("\nTime per step (seconds of wall time; the last includes the pictures and the report):\n")
cat(sprintf("  %6.1f  %s\n", ends - steps$started, steps$step), sep = "")
cat(sprintf("\nPictures:\n%s\n", paste(" ", basename(pictures), collapse = "\n")))
cat(sprintf("Report: %s\n", basename(html)))
cat(sprintf("Elapsed: %.1f s\n", elapsed))
sink()
close(report)
future::plan(future::sequential)
cat(sprintf("Output written to %s\n", output))
