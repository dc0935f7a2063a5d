# The long checks (the calibration study, long agreement runs of the samplers,
# cross-validation at its default length, the main job's script, the app's runs in the
# browser and of the code it hands out, ...) run only when the
# environment variable KORVANE_LONG_TESTS is true: tools/test.sh sets it for R CMD check,
# and a developer's run of the suite leaves them out.
long_tests_enabled <- function() {
  isTRUE(as.logical(Sys.getenv("KORVANE_LONG_TESTS", "false")))
}

skip_if_not_long <- function() {
  if (!long_tests_enabled()) {
    testthat::skip("a long check: set KORVANE_LONG_TESTS=true to run it")
  }
  invisible(TRUE)
}
