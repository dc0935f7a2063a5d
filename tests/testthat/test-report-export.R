test_that("the exported tables round-trip through the CSV files and the workbook", {
  skip_if_not_installed("openxlsx")
  fit <- decide_fit("ammi")
  dir <- withr::local_tempdir()
  files <- export_results(fit, file.path(dir, "out"), intensity = 0.4)
  tables <- result_tables(fit, 0.4, TRUE)
  expect_identical(names(files), c(names(tables), "workbook"))
  expect_true(all(c("stability_waasb", "stability_asv", "cell_means", "win_probabilities",
                    "mega_environments", "rank_probabilities") %in% names(tables)))
  expect_identical(openxlsx::getSheetNames(files[["workbook"]]), names(tables))
  for (name in names(tables)) {
    from_book <- openxlsx::read.xlsx(files[["workbook"]], sheet = name)
    from_csv <- utils::read.csv(files[[name]], stringsAsFactors = FALSE)
    expect_equal(from_book, tables[[name]], ignore_attr = TRUE, tolerance = 1e-12,
                 label = name)
    expect_equal(from_csv, tables[[name]], ignore_attr = TRUE, tolerance = 1e-12,
                 label = name)
  }
  # The tables hold what the decisions and accessors give.
  cm <- cell_mean_draws(fit)
  expect_equal(tables$cell_means$mean, as.vector(colMeans(cm)))
  expect_equal(tables$superiority$prob, prob_superior(fit, intensity = 0.4)$overall$prob)
  expect_equal(as.matrix(tables$win_probabilities[-1]),
               unname(which_won_where(fit)$probability), ignore_attr = TRUE)
  expect_identical(tables$genotype_means$n_environments,
                   unname(rowSums(fit$data$cell_n > 0)))
})

test_that("each family exports its own stability tables", {
  gge <- result_tables(decide_fit("ammi", model = "gge"), 0.2, TRUE)
  expect_true(all(c("stability_aec", "test_environments") %in% names(gge)))
  expect_false("stability_waasb" %in% names(gge))
  one <- result_tables(decide_fit("ammi", n_terms = 1), 0.2, TRUE)
  expect_true("stability_waasb" %in% names(one))
  expect_false("stability_asv" %in% names(one))
  stab <- result_tables(decide_fit("stability"), 0.2, TRUE)
  expect_equal(stab$stability$slope, unname(colMeans(stability_draws(decide_fit("stability"))$slope)))
  expect_true(all(nchar(names(stab)) <= 31))
})

test_that("export_results() refuses a bad folder before writing anything", {
  fit <- decide_fit("ammi")
  file <- withr::local_tempfile()
  writeLines("x", file)
  expect_error(export_results(fit, file), "names a file")
  expect_error(export_results(fit, NA_character_), "path")
  expect_error(export_results(fit, "x", xlsx = NA), "xlsx")
  expect_error(export_results(fit, file.path(file, "sub"), xlsx = FALSE),
               "Could not create the folder.*sub")
  dir <- withr::local_tempdir()
  files <- export_results(fit, dir, xlsx = FALSE)
  expect_false("workbook" %in% names(files))
  expect_true(all(file.exists(files)))
})

test_that("an export writes all its files or none, and touches nothing else", {
  fit <- decide_fit("ammi")
  dir <- withr::local_tempdir()
  writeLines("the user's notes", file.path(dir, "notes.txt"))
  writeLines("old summary", file.path(dir, "summary.csv"))
  dir.create(file.path(dir, "ranks.csv"))
  expect_error(export_results(fit, dir, xlsx = FALSE), "ranks.csv.*folder of that name")
  expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)),
                   c("notes.txt", "ranks.csv", "summary.csv"))
  expect_identical(readLines(file.path(dir, "summary.csv")), "old summary")
  unlink(file.path(dir, "ranks.csv"), recursive = TRUE)
  files <- export_results(fit, dir, xlsx = FALSE)
  expect_false(identical(readLines(file.path(dir, "summary.csv")), "old summary"))
  expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)),
                   sort(c("notes.txt", basename(files))))
})

test_that("labels reach files safely: formulas quoted, no control characters, clear groups", {
  skip_if_not_installed("openxlsx")
  trial <- simulate_trial(5, 4, n_replicates = 2, seed = 3)
  levels(trial$genotype)[1:2] <- c("=HYPERLINK(\"x\")", "line\001A")
  levels(trial$environment)[1:2] <- c("site, north", "-2")
  fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 1, chains = 2,
                  iter = 100, warmup = 50, seed = 1, progress = FALSE)
  dir <- withr::local_tempdir()
  expect_warning(files <- export_results(fit, dir), "Control characters.*line\\\\001A")
  means <- utils::read.csv(files[["genotype_means"]], stringsAsFactors = FALSE)
  expect_true(all(c("'=HYPERLINK(\"x\")", "lineA") %in% means$genotype))
  expect_false(any(grepl("^[=+@-]", means$genotype)))
  book <- openxlsx::read.xlsx(files[["workbook"]], sheet = "genotype_means")
  expect_true(all(c("=HYPERLINK(\"x\")", "lineA") %in% book$genotype))
  # every part of the workbook is well-formed XML
  if (requireNamespace("xml2", quietly = TRUE)) {
    parts <- withr::local_tempdir()
    utils::unzip(files[["workbook"]], exdir = parts)
    for (xml in list.files(parts, "[.]xml$", recursive = TRUE, full.names = TRUE)) {
      expect_s3_class(xml2::read_xml(xml), "xml_document")
    }
  }
  mega <- mega_environments(fit)
  expect_type(mega$groups$environments, "list")
  expect_setequal(unlist(mega$groups$environments), fit$data$environments)
  groups <- utils::read.csv(files[["mega_environment_groups"]], stringsAsFactors = FALSE)
  members <- lapply(groups$environments, function(x) scan(text = x, what = "", sep = ",",
                                                           quiet = TRUE, strip.white = TRUE))
  expect_setequal(sub("^'", "", unlist(members)), fit$data$environments)
})

test_that("a fit without multiplicative terms exports and reports what it has", {
  fit <- decide_fit("ammi", n_terms = 0)
  files <- export_results(fit, withr::local_tempdir(), xlsx = FALSE)
  expect_true(all(c("genotype_means", "superiority", "winners") %in% names(files)))
  expect_false(any(grepl("stability", names(files))))
  skip_if_not_installed("rmarkdown")
  skip_if_not(rmarkdown::pandoc_available(), "pandoc is not installed")
  page <- suppressWarnings(render_report(fit, withr::local_tempfile(fileext = ".html")))
  expect_true(file.exists(page))
})
