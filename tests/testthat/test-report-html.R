skip_report <- function() {
  skip_if_not_installed("rmarkdown")
  skip_if_not(rmarkdown::pandoc_available(), "pandoc is not installed")
}

test_that("render_report() writes one page with the text, tables and embedded pictures", {
  skip_report()
  dir <- withr::local_tempdir()
  png <- file.path(dir, "p.png")
  ggplot2::ggsave(png, ggplot2::ggplot(), width = 2, height = 1.5, dpi = 50)
  long <- data.frame(genotype = sprintf("G%03d", 1:30), mean = seq(1, 3, length.out = 30))
  sections <- list(
    report_section("First part", text = "Some **bold** words.", output = c("line one", "line two"),
                   tables = list("The means" = long), pictures = c("How to read it." = png)),
    report_section("Second part", pictures = c(png, png)))
  file <- render_report(sections, file.path(dir, "sub", "out.html"), title = "A test",
                        max_rows = 10)
  expect_true(file.exists(file))
  html <- paste(readLines(file, warn = FALSE), collapse = "\n")
  expect_identical(lengths(regmatches(html, gregexpr("data:image/png;base64", html))), 3L)
  for (text in c("A test", "First part", "Second part", "<strong>bold</strong>", "line two",
                 "The means", "G010", "First 10 of 30 rows", "How to read it.")) {
    expect_match(html, text, fixed = TRUE)
  }
  expect_false(grepl("G011", html, fixed = TRUE))
})

test_that("the report of a fit reads decision first, in tables, with labels shown as text", {
  skip_report()
  skip_if_not_installed("xml2")
  trial <- simulate_trial(5, 4, n_replicates = 2, seed = 3)
  odd <- c("<script>alert(1)</script>", "*starred*", "a, b", "=1+1")
  levels(trial$genotype)[1:4] <- odd
  fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 2, chains = 2,
                  iter = 200, warmup = 100, seed = 1, progress = FALSE)
  dir <- withr::local_tempdir()
  # a folder of the user's beside the report, named as the renderer names its own
  dir.create(file.path(dir, "trial_files"))
  writeLines("keep me", file.path(dir, "trial_files", "notes.txt"))
  title <- "Trial \"2024\" \\ <b>north</b>: yield"
  file <- suppressWarnings(render_report(fit, file.path(dir, "trial"), title = title))
  expect_identical(file, file.path(dir, "trial.html"))
  expect_true(file.exists(file))
  expect_identical(readLines(file.path(dir, "trial_files", "notes.txt")), "keep me")
  page <- xml2::read_html(file)
  text_of <- function(xpath) xml2::xml_text(xml2::xml_find_all(page, xpath))
  squish <- function(x) trimws(gsub("\\s+", " ", x))
  expect_identical(squish(text_of("//h1[contains(@class, 'title')]")), title)
  sections <- trimws(text_of("//h2"))
  expect_identical(sections[1], "Decision")
  expect_identical(sections[length(sections)], "Technical details")
  expect_true(all(c("Which won where and mega-environments", "Genotype and environment means")
                  %in% sections))
  expect_lt(match("Probability of superior performance", sections), match("Cell means", sections))
  # tables are HTML tables that sort, not console text
  expect_length(xml2::xml_find_all(page, "//pre"), 0L)
  expect_true(all(grepl("sortable", xml2::xml_attr(xml2::xml_find_all(page, "//table"), "class"))))
  # labels are text: no script element holds them, no markup is made of them
  scripts <- text_of("//script")
  expect_false(any(grepl("alert(1)", scripts, fixed = TRUE)))
  cells <- text_of("//td")
  expect_true(all(odd %in% trimws(cells)))
  decision <- squish(paste(text_of("//p")[1:3], collapse = " "))
  expect_match(decision, "Most likely among the best 1: <script>alert(1)</script> (",
               fixed = TRUE)
  expect_length(xml2::xml_find_all(page, "//em[. = 'starred']"), 0L)
  # every picture has a sentence on how to read it
  captions <- text_of("//img/following-sibling::p[contains(@class, 'caption')][1]")
  expect_length(captions, length(xml2::xml_find_all(page, "//img")))
  expect_true(all(nchar(captions) > 40))
  expect_match(paste(sections, collapse = "|"), "Decision.*Technical")
})

test_that("in a browser, a heading's click sorts the rows and labels stay text", {
  skip_report()
  skip_if_not_installed("xml2")
  skip_if_browser_off()
  browser <- app_chromium()
  skip_if(!nzchar(browser), "no Chromium to open the page in")
  means <- data.frame(genotype = c("G10", "<script>alert(1)</script>", "G2"),
                      mean = c(10, -1, 2.5))
  file <- render_report(list(report_section("Means", tables = list(means = means))),
                        withr::local_tempfile(fileext = ".html"))
  # a page that records any alert() and clicks the heading "mean" twice once loaded
  probe <- paste0(
    "<head><script>window.alert = function () { document.documentElement.",
    "setAttribute('data-alerted', 'yes'); }; window.addEventListener('load', function () {",
    " var th = document.querySelectorAll('table.sortable th')[1]; th.click(); th.click();",
    " });</script>")
  page <- sub("<head>", probe, paste(readLines(file, warn = FALSE), collapse = "\n"), fixed = TRUE)
  probed <- withr::local_tempfile(fileext = ".html")
  writeLines(page, probed)
  dom <- system2("timeout", c("120", shQuote(browser[1]), "--headless", "--no-sandbox",
                               "--disable-gpu", "--virtual-time-budget=3000", "--dump-dom",
                               paste0("file://", probed)), stdout = TRUE, stderr = FALSE)
  expect_gt(length(dom), 0L)
  shown <- xml2::read_html(paste(dom, collapse = "\n"))
  cells <- xml2::xml_text(xml2::xml_find_all(shown, "//table//tbody/tr/td"))
  rows <- matrix(trimws(cells), ncol = 2, byrow = TRUE)
  expect_identical(rows[, 2], c("10.0", "2.5", "-1.0"))
  expect_identical(rows[3, 1], "<script>alert(1)</script>")
  expect_identical(xml2::xml_attr(xml2::xml_find_all(shown, "//th")[2], "aria-sort"),
                   "descending")
  expect_true(is.na(xml2::xml_attr(xml2::xml_find_first(shown, "/html"), "data-alerted")))
})

test_that("render_report() of a fit shows its results, and names what a lean fit left out", {
  skip_report()
  trial <- simulate_trial(5, 4, n_replicates = 2, seed = 3)
  lean <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 1, chains = 2,
                   iter = 60, warmup = 30, seed = 1, progress = FALSE, keep = "effects")
  file <- suppressWarnings(render_report(lean, withr::local_tempfile(fileext = ".html"),
                                         title = "Lean fit"))
  html <- paste(readLines(file, warn = FALSE), collapse = "\n")
  for (text in c("Lean fit", "Posterior summary", "tau\\[G3\\]", "Not included",
                 "cell_means,", "need the .terms. and .scores. draws", "The decision needs")) {
    expect_true(grepl(text, html), label = text)
  }
  expect_false(grepl("Which won where", html, fixed = TRUE))
})

test_that("render_report() of a stability fit draws each genotype's mean against its slope", {
  skip_report()
  trial <- simulate_trial(5, 4, n_replicates = 2, seed = 3)
  fit <- fit_stability(trial, "yield", "genotype", "environment", model = "eberhart_russell",
                       chains = 2, iter = 200, warmup = 100, seed = 1, progress = FALSE)
  skip_if_not_installed("xml2")
  file <- suppressWarnings(render_report(fit, withr::local_tempfile(fileext = ".html")))
  page <- xml2::read_html(file)
  caption <- xml2::xml_find_first(page, "//p[contains(., 'mean against its slope')]")
  expect_s3_class(caption, "xml_node")
  picture <- xml2::xml_find_first(caption, "preceding::img[1]")
  expect_match(xml2::xml_attr(picture, "src"), "^data:image/png;base64,")
})

test_that("a report that cannot be written names the file and leaves what was there", {
  skip_report()
  dir <- withr::local_tempdir()
  section <- list(report_section("One", text = "x"))
  in_the_way <- file.path(dir, "page.html")
  dir.create(in_the_way)
  expect_error(render_report(section, in_the_way), "names a folder")
  not_a_folder <- file.path(dir, "file")
  writeLines("x", not_a_folder)
  expect_error(render_report(section, file.path(not_a_folder, "page.html")),
               "Could not create the folder.*file")
  old <- file.path(dir, "old.html")
  writeLines("old page", old)
  expect_identical(render_report(section, old), old)
  expect_false(identical(readLines(old), "old page"))
  expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)),
                   c("file", "old.html", "page.html"))
})

test_that("report sections and the renderer refuse bad input", {
  expect_error(report_section(c("a", "b")), "title")
  expect_error(report_section("a", tables = list(data.frame(x = 1))), "named list")
  expect_error(report_section("a", tables = list(x = 1:3)), "data frames")
  expect_error(report_section("a", pictures = "no-such.png"), "no-such.png")
  expect_error(render_report(list(list(title = "x")), tempfile()), "report_section")
  expect_error(render_report(list(), NA_character_), "file")
  expect_error(render_report(list(), tempfile(), title = NA), "title")
})
