# Wall-clock seconds a breeder waits in the app on the soybean trial (agridat::gauch.soy)
# with the default settings: from the upload of the CSV file to the first biplot, and from
# the click on Run to the results page. The app runs from the installed korvane in its own
# R process and is driven in headless Chromium, as in the browser tests. Run from the
# package's folder:
#   Rscript bench/app_first_results.R [repetitions]
library(korvane)
invisible(lapply(c("chromote", "callr", "agridat", "withr"), requireNamespace))
source("tests/testthat/helper-app.R")

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[[1L]]) else 3L

trial <- tempfile("soybean", fileext = ".csv")
utils::write.csv(agridat::gauch.soy, trial, row.names = FALSE)

one_run <- function() {
  app <- app_start()
  page <- app_browser(app$url)
  uploaded <- Sys.time()
  app_upload(page, trial)
  app_wait(page, "document.querySelectorAll('#preview tbody tr').length === 10")
  columns <- c(response = "yield", genotype = "gen", environment = "env", replicate = "rep")
  for (role in names(columns)) app_select(page, role, columns[[role]])
  app_wait(page, "document.querySelector('#check_message').innerText.includes('7 genotypes')")
  app_click(page, "a[data-value=model]")
  clicked <- Sys.time()
  app_click(page, "#run")
  app_wait(page, "document.querySelector('#results_status').innerText.includes('converge')",
           timeout = 600)
  results <- Sys.time()
  app_click(page, "a[data-value=biplot]")
  app_wait(page, "(function(){var i=document.querySelector('#biplot-plot img');
                  return i !== null && i.naturalWidth > 100;})()", timeout = 120)
  biplot <- Sys.time()
  status <- app_text(page, "#results_status")
  c(run_to_results = as.numeric(difftime(results, clicked, units = "secs")),
    upload_to_biplot = as.numeric(difftime(biplot, uploaded, units = "secs")),
    converged = !grepl("did not reach", status))
}

cat(sprintf("korvane %s, R %s, %s, load average %s\n", packageVersion("korvane"),
            getRversion(), format(Sys.time(), "%Y-%m-%d %H:%M"),
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
runs <- t(vapply(seq_len(reps), function(i) one_run(), numeric(3)))
print(round(runs, 1))
cat(sprintf("median: Run to results %.1f s, upload to biplot %.1f s\n",
            stats::median(runs[, "run_to_results"]), stats::median(runs[, "upload_to_biplot"])))
