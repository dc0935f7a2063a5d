# Takes the app's screenshots for the README (man/figures/) and the vignette (vignettes/)
# in headless Chromium, walking the soybean trial through the app with its default
# settings, and prints the time from the upload to the first biplot.
# Needs korvane installed where R finds it (R_LIBS) and the app's packages with chromote.
# Usage, from the repository root: Rscript tools/app_screenshots.R
library(testthat)
source("tests/testthat/helper-app.R")

shoot <- function(page, file, selector = "body") {
  page$tab$screenshot(file, selector = selector, scale = 0.75, show = FALSE)
  cat("wrote", file, "\n")
}

walk <- function() {
  app <- app_start()
  page <- app_browser(app$url)
  page$tab$Emulation$setDeviceMetricsOverride(width = 1200, height = 820,
                                              deviceScaleFactor = 1, mobile = FALSE)
  soybean <- file.path(tempdir(), "soybean.csv")
  utils::write.csv(agridat::gauch.soy, soybean, row.names = FALSE)
  started <- Sys.time()
  app_upload(page, soybean)
  app_wait(page, "document.querySelector('#check_message').innerText.includes('7 genotypes')",
           timeout = 120)
  checked <- Sys.time()
  shoot(page, "vignettes/app-data.png")
  app_click(page, "a[data-value=model]")
  Sys.sleep(1)
  shoot(page, "vignettes/app-model.png")
  app_click(page, "#run")
  app_wait(page, "(function(){var b=document.querySelector('#run_status .progress-bar');
                  return b !== null && !b.classList.contains('progress-bar-striped') &&
                         parseInt(b.style.width) > 10;})()", timeout = 300)
  shoot(page, "vignettes/app-run.png")
  app_wait(page, "document.querySelector('#results_status').innerText.includes('converge')",
           timeout = 600)
  app_click(page, "a[data-value=biplot]")
  app_wait(page, "(function(){var i=document.querySelector('#biplot-plot img');
                  return i !== null && i.naturalWidth > 100;})()", timeout = 300)
  biplot <- Sys.time()
  cat(sprintf("upload to checked columns: %.1f s; upload to first biplot: %.1f s\n",
              difftime(checked, started, units = "secs"),
              difftime(biplot, started, units = "secs")))
  Sys.sleep(1)
  shoot(page, "man/figures/app.png")
  shoot(page, "vignettes/app-biplot.png")
  app_click(page, "a[data-value=superior]")
  app_wait(page, "document.querySelectorAll('#superior_table-table tbody tr').length > 0",
           timeout = 300)
  Sys.sleep(2)
  shoot(page, "vignettes/app-superiority.png")
  app_click(page, "a[data-value=predict]")
  app_wait(page, "document.querySelectorAll('#predictions-table tbody tr').length > 0",
           timeout = 300)
  shoot(page, "vignettes/app-predictions.png")
  app_click(page, "a[data-value=report]")
  app_wait(page, "document.querySelector('#report_status').innerText.includes('ready')",
           timeout = 300)
  shoot(page, "vignettes/app-report.png")
}
walk()
