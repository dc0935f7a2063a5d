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
  dir <- withr::local_tempdir()
  files <- export_results(fit, dir, xlsx = FALSE)
  expect_false("workbook" %in% names(files))
  expect_true(all(file.exists(files)))
})
