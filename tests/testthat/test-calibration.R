# Reduced simulation-based calibration (Talts et al. 2018): a few hundred small replications
# per variant with fixed seeds, so the outcome is deterministic. The full study with its
# rank histograms is validation/sbc.R; this one only has to notice a sampler that targets
# the wrong posterior (a wrong degrees-of-freedom term, a lost prior precision, a step that
# reads a stale value). The AMMI chains are thinned more than the stability ones because
# their scores and augmented cells mix more slowly, and correlated draws alone would make the
# ranks look over-dispersed. The limits are wide enough that a calibrated sampler passes them
# with probability well above 0.99 over all quantities together.

calibration_verdict <- function(v, reps, seed, L = 19, thin = 5, burn = 60, ignore = NULL) {
  st <- cal_study(v, reps, L = L, thin = thin, burn = burn, seed = seed)
  s <- cal_summary(st, bins = 5)
  s <- s[!s$quantity %in% ignore, ]
  worst_z <- max(abs(c(s$z_location, s$z_spread)))
  list(summary = s, worst_z = worst_z, worst_holm = min(s$p_holm),
       text = paste(sprintf("%s: p %.2g, z %.1f/%.1f", s$quantity, s$p_chisq,
                            s$z_location, s$z_spread), collapse = "; "))
}

expect_calibrated <- function(verdict) {
  expect(verdict$worst_z < 4.5 && verdict$worst_holm > 1e-4,
         sprintf("ranks of the true values are not uniform (max |z| %.2f, min Holm p %.2g): %s",
                 verdict$worst_z, verdict$worst_holm, verdict$text))
}

test_that("stability sampler with one shared deviation variance is calibrated", {
  skip_if_not_long()
  expect_calibrated(calibration_verdict(cal_stab_variant("fw", 1), reps = 300, seed = 71))
})

test_that("stability sampler without slopes, one deviation variance per row, is calibrated", {
  skip_if_not_long()
  expect_calibrated(calibration_verdict(cal_stab_variant("shukla", 2), reps = 300, seed = 72))
})

test_that("stability sampler with slopes and one deviation variance per row is calibrated", {
  skip_if_not_long()
  expect_calibrated(calibration_verdict(cal_stab_variant("er", 3), reps = 300, seed = 73))
})

test_that("augmenting sampler with one term and a common error variance is calibrated", {
  skip_if_not_long()
  v <- cal_ammi_variant("ammi1", Q = 1, by_col = FALSE)
  expect_calibrated(calibration_verdict(v, reps = 300, seed = 74, burn = 200, thin = 20))
})

test_that("augmenting sampler with two terms and one error variance per environment is calibrated", {
  skip_if_not_long()
  # The signed score alpha[1,1] is left out here: in this mode the scores turn slowly within
  # the plane of the two terms, and with few short chains that shows as over-dispersed
  # ranks. The full study thins enough to check it; the sign-free quantities are checked.
  v <- cal_ammi_variant("ammi2_bycol", Q = 2, by_col = TRUE)
  expect_calibrated(calibration_verdict(v, reps = 300, seed = 75, burn = 200, thin = 20,
                                        ignore = "alpha[1,1]"))
})

test_that("GGE sampler (row effects held at zero) with two terms is calibrated", {
  skip_if_not_long()
  v <- cal_ammi_variant("gge2", Q = 2, by_col = FALSE, gge = TRUE)
  expect_calibrated(calibration_verdict(v, reps = 300, seed = 76, burn = 200, thin = 20))
})

test_that("pair sweeps keep a 3 x 3 AMMI with two terms calibrated", {
  skip_if_not_long()
  v <- cal_ammi_variant("ammi2_3x3", Q = 2, by_col = FALSE, I = 3, J = 3, empty = 5,
                        partial = 7, cells = c(1, 5, 7, 9))
  expect_calibrated(calibration_verdict(v, reps = 300, seed = 77, burn = 200, thin = 20))
})

test_that("pair moves keep a 3 x 3 AMMI with two terms and per-environment variances calibrated", {
  skip_if_not_long()
  # Without a move that turns the score columns within their plane, this chain keeps the
  # starting rotation for ever and the ranks pile up at both ends.
  v <- cal_ammi_variant("ammi2_bycol_3x3", Q = 2, by_col = TRUE, I = 3, J = 3, empty = 5,
                        partial = 7, cells = c(1, 5, 7, 9))
  expect_calibrated(calibration_verdict(v, reps = 300, seed = 78, burn = 200, thin = 20))
})

test_that("the observed-data sampler is calibrated on a sparse trial, per-environment variances", {
  skip_if_not_long()
  empty <- cal_sparse_empty(6, 4, 9)
  observed <- setdiff(seq_len(24), empty)
  v <- cal_ammi_variant("obs_ammi2_bycol", Q = 2, by_col = TRUE, I = 6, J = 4, empty = empty,
                        partial = observed[c(2, 5, 9)],
                        cells = c(empty[1:2], observed[c(1, 2, 5, 9)]), sampler = "observed")
  expect_calibrated(calibration_verdict(v, reps = 250, seed = 79, burn = 100, thin = 5))
})

test_that("the observed-data sampler is calibrated on a 3 x 3 GGE trial with pair moves", {
  skip_if_not_long()
  v <- cal_ammi_variant("obs_gge2_3x3", Q = 2, by_col = FALSE, gge = TRUE, I = 3, J = 3,
                        empty = c(5, 7), partial = 3, cells = c(1, 5, 7, 9),
                        sampler = "observed")
  expect_calibrated(calibration_verdict(v, reps = 250, seed = 80, burn = 100, thin = 5))
})

test_that("the observed-data sampler is calibrated on breeding layouts", {
  # Three genotypes tested in one environment, two in two and three checks in all six: the
  # thin genotypes' scores and effects move mostly by the row moves of the unscaled scores.
  # AMMI with a common variance and GGE with one variance per environment, one plot per
  # cell; and AMMI with random genotype and cell effects and two plots per cell, where the
  # row moves see the drawn variance of the genotype effects and have the cell effects
  # integrated out.
  empty <- cal_thin_empty(8, 6, 3, 2)
  for (case in list(list(gge = FALSE, by_col = FALSE, r = 1, random = NULL, seed = 81),
                    list(gge = TRUE, by_col = TRUE, r = 1, random = NULL, seed = 82),
                    list(gge = FALSE, by_col = FALSE, r = 2, random = c("genotype", "cell"),
                         seed = 83))) {
    v <- cal_ammi_variant("obs_thin", Q = 2, by_col = case$by_col, gge = case$gge, I = 8,
                          J = 6, r = case$r, empty = empty, partial = integer(0),
                          cells = c(9, 10, 20, 1, 12, 44), sampler = "observed",
                          random = as.character(case$random))
    expect_calibrated(calibration_verdict(v, reps = 250, seed = case$seed, burn = 100,
                                          thin = 5))
  }
})

test_that("random genotype and cell effects of the observed-data sampler are calibrated, both variance modes", {
  empty <- cal_sparse_empty(6, 4, 7)
  observed <- setdiff(seq_len(24), empty)
  for (by_col in c(FALSE, TRUE)) {
    v <- cal_ammi_variant(paste0("obs_random_", if (by_col) "bycol" else "common"), Q = 1,
                          by_col = by_col, I = 6, J = 4, empty = empty,
                          partial = observed[c(2, 5, 9)],
                          cells = c(empty[1:2], observed[c(1, 2, 5, 9)]), sampler = "observed",
                          random = c("genotype", "cell"))
    expect_calibrated(calibration_verdict(v, reps = 250, seed = 81 + by_col, burn = 100,
                                          thin = 10))
  }
})
