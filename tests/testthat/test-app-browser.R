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

  app_click(page, "a[data-value=report]")
  app_wait(page, "document.querySelector('#report_status').innerText.includes('ready')",
           timeout = 240, what = "the report and tables")
  downloads <- tempfile("downloads")
  dir.create(downloads)
  page$tab$Browser$setDownloadBehavior(behavior = "allow", downloadPath = downloads)
  app_click(page, "#report_xlsx")
  book <- file.path(downloads, "korvane-results.xlsx")
  for (i in 1:300) if (file.exists(book) && file.size(book) > 0) break else Sys.sleep(0.2)
  Sys.sleep(0.5)
  sheets <- openxlsx::getSheetNames(book)
  expect_true(all(c("summary", "genotype_means", "cell_means", "superiority", "winners",
                    "mega_environments", "ranks") %in% sheets))
  superiority <- openxlsx::read.xlsx(book, sheet = "superiority")
  expect_true(script_label %in% superiority$genotype)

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
