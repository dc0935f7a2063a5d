# Simulation-based calibration of every sampler variant (Talts, Betancourt, Simpson, Vehtari
# and Gelman 2018, "Validating Bayesian inference algorithms with simulation-based
# calibration", arXiv:1804.06788).
#
#   Rscript validation/sbc.R [reps] [variant ...]
#   Rscript validation/sbc.R 0          (rewrite the tables from the saved rank files)
#
# reps defaults to the environment variable KOR_SBC_REPS, else 1000; the variants default to
# KOR_SBC_VARIANTS (comma separated), else all of them. The installed korvane is used (set
# R_LIBS to choose the library). Results go to validation/results/: one rank file and one
# rank-histogram PNG per variant, and sbc-results.md summarising every rank file present, so
# variants can be run one at a time.
#
# With KOR_SBC_FUTURE=1 the replications run as futures, each from its own random-number
# stream of the variant's seed, on the plan that R_FUTURE_PLAN names (future's own setting),
# for example
#
#   KOR_SBC_FUTURE=1 R_FUTURE_PLAN=multisession Rscript validation/sbc.R
#   KOR_SBC_FUTURE=1 R_FUTURE_PLAN=future.batchtools::batchtools_slurm Rscript validation/sbc.R
#
# (batchtools_slurm finds its template as batchtools.slurm.tmpl in the working or home
# directory; korvane's example is inst/templates/slurm-korvane.tmpl). The ranks are then the
# same under every plan, but differ from those of the default run, which passes one
# Mersenne-Twister stream through the replications in turn (and reproduces the saved files).

args <- commandArgs(trailingOnly = FALSE)
file_arg <- sub("^--file=", "", args[grep("^--file=", args)])
here <- if (length(file_arg)) dirname(normalizePath(file_arg)) else "validation"
top <- dirname(here)
source(file.path(top, "tests", "testthat", "helper-oracle.R"))
source(file.path(top, "tests", "testthat", "helper-calibration.R"))
source(file.path(here, "sbc_report.R"))
suppressPackageStartupMessages(library(korvane))

obs_sparse <- function(name, Q, by_col, gge = FALSE, random = character(0)) {
  empty <- cal_sparse_empty(8, 6, 26)
  observed <- setdiff(seq_len(48), empty)
  cal_ammi_variant(name, Q = Q, by_col = by_col, gge = gge, I = 8, J = 6, empty = empty,
                   partial = observed[seq(2, 22, by = 3)],
                   cells = c(empty[1:3], observed[c(1, 2, 5)]), sampler = "observed",
                   random = random)
}

# Breeding-shaped 8 x 6 trials with one plot per cell: three genotypes tested in one
# environment, two in two, three checks in all six (23 of 48 cells empty), where the row
# moves of the observed-data sampler do most of the moving of the thin genotypes' scores and
# effects. The checked cells are empty and observed cells of the thin genotypes.
obs_thin <- function(name, Q, by_col, gge = FALSE) {
  empty <- cal_thin_empty(8, 6, 3, 2)
  cal_ammi_variant(name, Q = Q, by_col = by_col, gge = gge, I = 8, J = 6, r = 1,
                   empty = empty, partial = integer(0), cells = c(9, 10, 20, 1, 12, 44),
                   sampler = "observed")
}

variants <- list(
  ammi1_common = cal_ammi_variant("ammi1_common", Q = 1, by_col = FALSE),
  ammi2_common = cal_ammi_variant("ammi2_common", Q = 2, by_col = FALSE),
  ammi1_bycol = cal_ammi_variant("ammi1_bycol", Q = 1, by_col = TRUE),
  ammi2_bycol = cal_ammi_variant("ammi2_bycol", Q = 2, by_col = TRUE),
  gge2_common = cal_ammi_variant("gge2_common", Q = 2, by_col = FALSE, gge = TRUE),
  # 3 x 3 trials with two terms: the complement of each score column is one-dimensional,
  # so in the common mode the pair sweeps do all the moving; the per-environment mode has
  # no such sweep.
  ammi2_common_3x3 = cal_ammi_variant("ammi2_common_3x3", Q = 2, by_col = FALSE, I = 3,
                                      J = 3, empty = 5, partial = 7, cells = c(1, 5, 7, 9)),
  ammi2_bycol_3x3 = cal_ammi_variant("ammi2_bycol_3x3", Q = 2, by_col = TRUE, I = 3,
                                     J = 3, empty = 5, partial = 7, cells = c(1, 5, 7, 9)),
  # The observed-data sampler on sparse 8 x 6 trials (26 of 48 cells empty, 8 with one of
  # their two plots), and on a 3 x 3 trial where every score column's complement is a line.
  obs_ammi2_common = obs_sparse("obs_ammi2_common", Q = 2, by_col = FALSE),
  obs_ammi2_bycol = obs_sparse("obs_ammi2_bycol", Q = 2, by_col = TRUE),
  obs_gge2_common = obs_sparse("obs_gge2_common", Q = 2, by_col = FALSE, gge = TRUE),
  obs_ammi1_bycol = obs_sparse("obs_ammi1_bycol", Q = 1, by_col = TRUE),
  obs_ammi2_bycol_3x3 = cal_ammi_variant("obs_ammi2_bycol_3x3", Q = 2, by_col = TRUE, I = 3,
                                         J = 3, empty = c(5, 7), partial = 3,
                                         cells = c(1, 5, 7, 9), sampler = "observed"),
  # Random genotype effects (their variance drawn) and cell effects beyond the terms.
  obs_random_ammi2_common = obs_sparse("obs_random_ammi2_common", Q = 2, by_col = FALSE,
                                       random = c("genotype", "cell")),
  obs_random_ammi2_bycol = obs_sparse("obs_random_ammi2_bycol", Q = 2, by_col = TRUE,
                                      random = c("genotype", "cell")),
  obs_random_ammi1_common = obs_sparse("obs_random_ammi1_common", Q = 1, by_col = FALSE,
                                       random = "genotype"),
  obs_cells_gge2_bycol = obs_sparse("obs_cells_gge2_bycol", Q = 2, by_col = TRUE, gge = TRUE,
                                    random = "cell"),
  stab_fw = cal_stab_variant("stab_fw", 1),
  stab_shukla = cal_stab_variant("stab_shukla", 2),
  stab_er = cal_stab_variant("stab_er", 3),
  obs_thin_ammi2_common = obs_thin("obs_thin_ammi2_common", Q = 2, by_col = FALSE),
  obs_thin_ammi2_bycol = obs_thin("obs_thin_ammi2_bycol", Q = 2, by_col = TRUE),
  obs_thin_gge2_common = obs_thin("obs_thin_gge2_common", Q = 2, by_col = FALSE, gge = TRUE),
  obs_thin_ammi3_common = obs_thin("obs_thin_ammi3_common", Q = 3, by_col = FALSE)
)
labels <- c(
  ammi1_common = "AMMI, 1 term, common error variance",
  ammi2_common = "AMMI, 2 terms, common error variance",
  ammi1_bycol = "AMMI, 1 term, one error variance per environment",
  ammi2_bycol = "AMMI, 2 terms, one error variance per environment",
  gge2_common = "GGE, 2 terms, common error variance",
  ammi2_common_3x3 = "AMMI, 2 terms, common error variance, 3 x 3 trial (pair sweeps)",
  ammi2_bycol_3x3 = "AMMI, 2 terms, one error variance per environment, 3 x 3 trial",
  obs_ammi2_common = "Observed-data sampler, AMMI, 2 terms, common variance, 8 x 6 with 26 empty cells",
  obs_ammi2_bycol = "Observed-data sampler, AMMI, 2 terms, per environment, 8 x 6 with 26 empty cells",
  obs_gge2_common = "Observed-data sampler, GGE, 2 terms, common variance, 8 x 6 with 26 empty cells",
  obs_ammi1_bycol = "Observed-data sampler, AMMI, 1 term, per environment, 8 x 6 with 26 empty cells",
  obs_ammi2_bycol_3x3 = "Observed-data sampler, AMMI, 2 terms, per environment, 3 x 3 with 2 empty cells (pair moves)",
  obs_random_ammi2_common = "Observed-data sampler, AMMI, 2 terms, common variance, random genotype and cell effects, 8 x 6 with 26 empty cells",
  obs_random_ammi2_bycol = "Observed-data sampler, AMMI, 2 terms, per environment, random genotype and cell effects, 8 x 6 with 26 empty cells",
  obs_random_ammi1_common = "Observed-data sampler, AMMI, 1 term, common variance, random genotype effects, 8 x 6 with 26 empty cells",
  obs_cells_gge2_bycol = "Observed-data sampler, GGE, 2 terms, per environment, cell effects, 8 x 6 with 26 empty cells",
  stab_fw = "Stability, Finlay-Wilkinson (model_kind 1)",
  stab_shukla = "Stability, Shukla (model_kind 2)",
  stab_er = "Stability, Eberhart-Russell (model_kind 3)",
  obs_thin_ammi2_common = paste("Observed-data sampler, AMMI, 2 terms, common variance, 8 x 6",
                                "breeding layout (genotypes in 1-2 environments), one plot",
                                "per cell"),
  obs_thin_ammi2_bycol = paste("Observed-data sampler, AMMI, 2 terms, per environment, 8 x 6",
                               "breeding layout, one plot per cell"),
  obs_thin_gge2_common = paste("Observed-data sampler, GGE, 2 terms, common variance, 8 x 6",
                               "breeding layout, one plot per cell"),
  obs_thin_ammi3_common = paste("Observed-data sampler, AMMI, 3 terms, common variance, 8 x 6",
                                "breeding layout, one plot per cell")
)

cli_args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(cli_args) >= 1) as.integer(cli_args[1]) else
  as.integer(Sys.getenv("KOR_SBC_REPS", "1000"))
chosen <- if (length(cli_args) >= 2) cli_args[-1] else {
  e <- Sys.getenv("KOR_SBC_VARIANTS", "")
  if (nzchar(e)) strsplit(e, ",")[[1]] else names(variants)
}
stopifnot(all(chosen %in% names(variants)), reps >= 0)
use_future <- identical(Sys.getenv("KOR_SBC_FUTURE"), "1")
if (reps == 0) chosen <- character(0)  # 0 replications: only rewrite the tables

# 99 kept draws (ranks 0 ... 99, ten bins of ten values), every 20th iteration after 500
# warm-up iterations from an independent prior draw. Thinning by 20 brings the lag-1
# autocorrelation of the kept draws near zero even for cells completed by augmentation.
L <- 99
thin <- 20
burn <- 500
out_dir <- file.path(here, "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

for (nm in chosen) {
  t0 <- proc.time()[["elapsed"]]
  st <- cal_study(variants[[nm]], reps, L = L, thin = thin, burn = burn,
                  seed = 20260 + match(nm, names(variants)), streams = use_future)
  st$label <- labels[[nm]]
  saveRDS(st, file.path(out_dir, sprintf("sbc-%s.rds", nm)))
  sbc_plot(st, file.path(out_dir, sprintf("sbc-%s.png", nm)))
  s <- cal_summary(st)
  cat(sprintf("%-13s %4d reps  %5.1f s  min p = %.3g  min Holm p = %.3g\n", nm, reps,
              proc.time()[["elapsed"]] - t0, min(s$p_chisq), min(s$p_holm)))
}
sbc_write_tables(out_dir, names(variants))
