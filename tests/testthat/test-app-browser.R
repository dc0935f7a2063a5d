# The app in a real browser (headless Chromium): a breeder's path through it on the soybean
# trial, and the inputs that must give a message instead of an error. The app runs in its
# own R process, from the installed package.

# The soybean trial with one genotype renamed to markup: it must stay text everywhere.
script_label <- "<script>alert(1)</script>"

soybean_csv <- function() {
  trial <- agridat::gauch.soy
  trial$gen <- as.character(trial$gen)
  trial$gen[trial$gen == "Evan"] <- script_label
  file <- tempfile("soybean", fileext = ".csv")
  utils::write.csv(trial, file, row.names = FALSE)
  file
}

test_that("the soybean trial goes from upload to biplot, superiority and workbook", {
  skip_without_browser()
  app <- app_start()
  page <- app_browser(app$url)
  app_upload(page, soybean_csv())
  app_wait(page, "document.querySelectorAll('#preview tbody tr').length === 10")
  columns <- c(response = "yield", genotype = "gen", environment = "env", replicate = "rep")
  for (role in names(columns)) app_select(page, role, columns[[role]])
  app_wait(page, "document.querySelector('#check_message').innerText.includes('7 genotypes')",
           what = "the package's check of the columns")
  # the label is shown as text in the preview, not run
  expect_match(app_text(page, "#preview"), script_label, fixed = TRUE)

  app_click(page, "a[data-value=model]")
  app_click(page, "input[name=run_length][value=short]")
  app_click(page, "#run")
  app_wait(page, "document.querySelector('#run_status .progress') !== null",
           what = "the progress bar")
  app_wait(page, "document.querySelector('#results_status').innerText.includes('converge')",
           timeout = 240, what = "the results")
  # a short run misses the targets and the page says so
  expect_match(app_text(page, "#results_status"), "did not reach the convergence targets")

  # downloads clicked while the report is still being made arrive whole when it is ready
  app_click(page, "a[data-value=report]")
  app_wait(page, "document.querySelector('#report_status').innerText !== ''",
           what = "the report's status")
  expect_match(app_text(page, "#report_status"), "Preparing")
  saved <- app_downloads(page, c("#report_html", "#report_xlsx", "#report_zip", "#report_code"))
  names(saved) <- tools::file_ext(saved)
  expect_identical(paste(readLines(saved[["R"]]), collapse = "\n"), app_text(page, "#code"))
  html <- paste(readLines(saved[["html"]], warn = FALSE), collapse = "\n")
  at <- vapply(c(">Decision</h2>", ">Technical details</h2>", "</html>"), function(h) {
    regexpr(h, html, fixed = TRUE)[[1L]]
  }, numeric(1))
  expect_true(all(at > 0) && !is.unsorted(at))
  expect_match(html, "</html>\\s*$")
  expect_match(html, "alert(1)", fixed = TRUE)
  expect_no_match(html, script_label, fixed = TRUE)
  superiority <- openxlsx::read.xlsx(saved[["xlsx"]], sheet = "superiority")
  # among the best ceiling(0.2 * 7) = 2 genotypes: the probabilities add up to 2
  expect_equal(sum(superiority$prob), 2, tolerance = 0.05)
  expect_true(all(c("superiority.csv", "winners.csv", "cell_means.csv") %in%
                    zip::zip_list(saved[["zip"]])$filename))

  app_click(page, "a[data-value=results]")
  app_click(page, "a[data-value=biplot]")
  app_wait(page, "(function(){var i=document.querySelector('#biplot-plot img');
                  return i !== null && i.naturalWidth > 100 && i.clientHeight > 100;})()",
           timeout = 120, what = "the biplot")

  app_click(page, "a[data-value=superior]")
  app_wait(page, "document.querySelectorAll('#superior_table-table tbody tr').length === 7",
           timeout = 120, what = "the superiority table")
  before <- app_text(page, "#superior_table-table tbody")
  app_js(page, "$('#intensity').data('ionRangeSlider').update({from: 0.6})")
  app_wait(page, sprintf("(function(){var b=document.querySelector('#superior_table-table tbody');
                          return b.rows.length === 7 && b.innerText !== %s;})()",
                         encodeString(before, quote = "'")),
           timeout = 120, what = "the probabilities to change with the intensity")
  expect_match(app_text(page, "#superior_table-table"), script_label, fixed = TRUE)

  app_click(page, "a[data-value=predict]")
  app_wait(page, "document.querySelectorAll('#predictions-table tbody tr').length > 0",
           timeout = 120, what = "the predictions")
  expect_match(app_text(page, "#predict_genotypes + .selectize-control"), script_label,
               fixed = TRUE)

  # a workbook asked for right after the intensity changed has the new intensity's tables
  app_click(page, "a[data-value=report]")
  book <- app_downloads(page, "#report_xlsx")
  sheets <- openxlsx::getSheetNames(book)
  expect_true(all(c("summary", "genotype_means", "cell_means", "superiority", "winners",
                    "mega_environments", "ranks") %in% sheets))
  superiority <- openxlsx::read.xlsx(book, sheet = "superiority")
  expect_true(script_label %in% superiority$genotype)
  expect_equal(sum(superiority$prob), 5, tolerance = 0.05)

  # the code that reproduces the analysis names the columns, options and seed
  code <- app_text(page, "#code")
  expect_match(code, 'response = "yield", genotype = "gen", environment = "env"', fixed = TRUE)
  expect_match(code, "seed = 1", fixed = TRUE)

  expect_length(page$dialogs$opened, 0L)
  expect_false(app_js(page, "Array.from(document.scripts).some(
                               function(s){return s.textContent.includes('alert(1)');})"))
  expect_no_match(app_text(page, "body"), app_raw_error)

  # a second session sees none of the first one's data
  other <- app_browser(app$url)
  expect_equal(app_js(other, "document.querySelectorAll('#preview tbody tr').length"), 0L)
  expect_equal(app_js(other, "$('#genotype')[0].selectize.options.hasOwnProperty('gen')"),
               FALSE)
})

test_that("malformed uploads and a failing fit give messages, and the app keeps running", {
  skip_without_browser()
  app <- app_start()
  page <- app_browser(app$url)
  no_raw_error <- function() expect_no_match(app_text(page, "body"), app_raw_error)
  write <- function(lines) {
    file <- tempfile(fileext = ".csv")
    writeLines(lines, file)
    file
  }
  set.seed(1)
  random <- write(c(paste0("V", 1:10, collapse = ","),
                    apply(matrix(round(stats::runif(2000), 4), 200), 1, paste, collapse = ",")))
  text_yield <- utils::read.csv(soybean_csv())
  text_yield$yield[5] <- "missing"
  text_yield_file <- tempfile(fileext = ".csv")
  utils::write.csv(text_yield, text_yield_file, row.names = FALSE)
  huge <- tempfile(fileext = ".csv")
  con <- file(huge, "wb")
  row <- charToRaw(strrep("1234.5,G1,E1,R1\n", 4096))
  for (i in seq_len(ceiling(60 * 2^20 / length(row)))) writeBin(row, con)
  close(con)
  cases <- list(
    list(file = random, slot = "#check_message", message = "Is it the right column"),
    list(file = text_yield_file, slot = "#response_message", message = "must be numeric"),
    list(file = write(character(0)), slot = "#read_message", message = "The file is empty"),
    list(file = huge, slot = "#read_message", message = "at most 50 MB"))
  for (case in cases) {
    app_upload(page, case$file)
    app_wait(page, sprintf("document.querySelector('%s').innerText.includes(%s)", case$slot,
                           encodeString(case$message, quote = "'")),
             timeout = 120, what = case$message)
    no_raw_error()
  }

  # an .xlsx sheet, and a fit that fails: more GGE terms than the trial allows
  trial <- agridat::yan.winterwheat
  small <- tempfile(fileext = ".xlsx")
  openxlsx::write.xlsx(trial, small)
  app_upload(page, small)
  app_wait(page, "document.querySelector('#check_message').innerText.includes('18 genotypes')",
           timeout = 120, what = "the check of the small trial")
  app_click(page, "a[data-value=model]")
  app_click(page, "input[name=model][value=gge]")
  app_js(page, "$('#n_terms').val(12).trigger('change')")
  app_click(page, "#run")
  app_wait(page, "document.querySelector('#run_status .app-status-error') !== null",
           timeout = 120, what = "the failed run's message")
  expect_match(app_text(page, "#run_status"), "n_terms")
  no_raw_error()

  # a long run is cancelled at once, and the app runs again
  app_js(page, "$('#n_terms').val(2).trigger('change')")
  app_click(page, "input[name=run_length][value=auto]")
  app_click(page, "#run")
  app_wait(page, "document.querySelector('#run_status .progress') !== null",
           what = "the progress bar")
  app_click(page, "#cancel")
  app_wait(page, "document.querySelector('#run_status').innerText.includes('cancelled')",
           what = "the cancelled run")
  expect_true(app_js(page, "Shiny.shinyapp.isConnected()"))
  expect_true(app$process$is_alive())
  no_raw_error()
})
