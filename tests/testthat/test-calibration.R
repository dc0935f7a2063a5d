# Reduced simulation-based calibration (Talts et al. 2018): a few hundred small replications
# per variant with fixed seeds, so the outcome is deterministic. The full study with its
# rank histograms is validation/sbc.R; this one only has to notice a sampler that targets
# the wrong posterior (a wrong degrees-of-freedom term, a lost prior precision, a step that
# reads a stale value). The limits are wide enough that a calibrated sampler passes them
# with probability well above 0.99 over all quantities together.

calibration_verdict <- function(v, reps, seed, L = 19, thin = 5, burn = 60) {
  st <- cal_study(v, reps, L = L, thin = thin, burn = burn, seed = seed)
  s <- cal_summary(st, bins = 5)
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
  expect_calibrated(calibration_verdict(cal_stab_variant("fw", 1), reps = 300, seed = 71))
})

test_that("stability sampler without slopes, one deviation variance per row, is calibrated", {
  expect_calibrated(calibration_verdict(cal_stab_variant("shukla", 2), reps = 300, seed = 72))
})

test_that("stability sampler with slopes and one deviation variance per row is calibrated", {
  expect_calibrated(calibration_verdict(cal_stab_variant("er", 3), reps = 300, seed = 73))
})
