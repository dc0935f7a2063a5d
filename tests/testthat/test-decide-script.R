test_that("the soybean analysis runs end to end on short chains", {
  skip_if_not_long()
  skip_if_not_installed("agridat")
  script <- system.file("scripts", "analyse_soybean.R", package = "korvane")
  expect_true(nzchar(script))
  out <- file.path(tempfile("soy"), "out")
  on.exit(unlink(dirname(out), recursive = TRUE), add = TRUE)
  log <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"),
    c(shQuote(script), paste0("--output=", shQuote(out)), "--iter=60", "--warmup=30",
      "--chains=2", "--workers=1", "--seed=1"),
    stdout = TRUE, stderr = TRUE,
    env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))
  ))
  status <- attr(log, "status")
  expect_true(is.null(status) || status == 0, info = paste(tail(log, 30), collapse = "\n"))
  expect_true(any(grepl(paste("Output written to", normalizePath(out)), log, fixed = TRUE)))
  for (f in c("biplot.png", "stability.png", "report.txt", "term_comparison.csv",
              "prob_superior_ammi.csv", "report.html", "which_won_where.png",
              "gge_which_won_where.png", "tables/cell_means.csv", "tables/korvane_results.xlsx",
              "tables_gge/test_environments.csv")) {
    expect_true(file.exists(file.path(out, f)), info = f)
  }
  expect_true(any(grepl("Cross-validation over cells chooses",
                        readLines(file.path(out, "report.txt")))))
  # The HTML report embeds every picture the job draws.
  html <- paste(readLines(file.path(out, "report.html"), warn = FALSE), collapse = "\n")
  n_png <- length(list.files(out, pattern = "\\.png$"))
  expect_identical(lengths(regmatches(html, gregexpr("data:image/png;base64", html))), n_png)
  expect_match(html, "Mega-environments")
})
