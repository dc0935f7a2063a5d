test_that("render_report() writes one page with the text, tables and embedded pictures", {
  skip_if_not_installed("rmarkdown")
  skip_if_not(rmarkdown::pandoc_available(), "pandoc is not installed")
  dir <- withr::local_tempdir()
  png <- file.path(dir, "p.png")
  ggplot2::ggsave(png, ggplot2::ggplot(), width = 2, height = 1.5, dpi = 50)
  long <- data.frame(genotype = sprintf("G%03d", 1:30), mean = seq(1, 3, length.out = 30))
  sections <- list(
    report_section("First part", text = "Some **bold** words.", output = c("line one", "line two"),
                   tables = list("The means" = long), pictures = png),
    report_section("Second part", pictures = c(png, png)))
  file <- render_report(sections, file.path(dir, "sub", "out.html"), title = "A test",
                        max_rows = 10)
  expect_true(file.exists(file))
  html <- paste(readLines(file, warn = FALSE), collapse = "\n")
  expect_identical(lengths(regmatches(html, gregexpr("data:image/png;base64", html))), 3L)
  for (text in c("A test", "First part", "Second part", "<strong>bold</strong>", "line two",
                 "The means", "G010", "First 10 of 30 rows")) {
    expect_match(html, text, fixed = TRUE)
  }
  expect_false(grepl("G011", html, fixed = TRUE))
})

test_that("render_report() of a fit shows its results, and names what a lean fit left out", {
  skip_if_not_installed("rmarkdown")
  skip_if_not(rmarkdown::pandoc_available(), "pandoc is not installed")
  trial <- simulate_trial(5, 4, n_replicates = 2, seed = 3)
  lean <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 1, chains = 2,
                   iter = 60, warmup = 30, seed = 1, progress = FALSE, keep = "effects")
  file <- suppressWarnings(render_report(lean, withr::local_tempfile(fileext = ".html"),
                                         title = "Lean fit"))
  html <- paste(readLines(file, warn = FALSE), collapse = "\n")
  for (text in c("Lean fit", "Posterior summary", "tau\\[G3\\]", "Not included",
                 "cell_means,", "need the .terms. and .scores. draws")) {
    expect_true(grepl(text, html), label = text)
  }
  expect_false(grepl("Which won where", html, fixed = TRUE))
})

test_that("report sections and the renderer refuse bad input", {
  expect_error(report_section(c("a", "b")), "title")
  expect_error(report_section("a", tables = list(data.frame(x = 1))), "named list")
  expect_error(report_section("a", tables = list(x = 1:3)), "data frames")
  expect_error(report_section("a", pictures = "no-such.png"), "no-such.png")
  expect_error(render_report(list(list(title = "x")), tempfile()), "report_section")
  expect_error(render_report(list(), NA_character_), "file")
})
