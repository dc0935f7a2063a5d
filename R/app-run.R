#' Analyse a trial in the browser
#'
#' Starts korvane's web app: a page in the browser that takes a breeder from a
#' spreadsheet to decisions without writing R.
#'
#' 1. **Data**: upload a CSV file or an .xlsx sheet with one row per plot (or open one of
#'    the example trials of the agridat package), see a preview, and choose the response,
#'    genotype, environment and (optional) replicate columns. The package's own checks
#'    run as the columns are chosen, and their messages appear next to the inputs.
#' 2. **Model**: AMMI or GGE (with the number of multiplicative terms given, or chosen
#'    by cross-validation with [compare_terms()]; one error variance or one per
#'    environment), or a stability model (Eberhart-Russell, Finlay-Wilkinson, Shukla);
#'    run length automatic (until the chains have converged) or a short fixed run.
#' 3. **Run**: the fit runs in a background R process, with a progress bar, the time
#'    left and a cancel button; the page stays responsive.
#' 4. **Results**: the summary with the convergence status, the biplot, which won where,
#'    mega-environments, mean against stability, the probabilities of superiority (with
#'    the selection intensity as a slider), rank distributions and predictions for any
#'    genotype in any environment, tested or not. Every picture has a PNG download and
#'    every table a CSV download.
#' 5. **Report**: the HTML report ([render_report()]), the workbook and a zip of the CSV
#'    tables ([export_results()]), and the R code that repeats the analysis with the same
#'    columns, options and seed.
#'
#' The app listens on `host` (by default the local machine only). Uploaded files are read
#' as data, never run; files larger than `max_upload_mb` are refused with a message. Each
#' browser session has its own data and results. The chains of a run go one after another
#' in its background process; `options(korvane.app_workers = 2)` runs them on two
#' workers.
#'
#' Needs the shiny, bslib, DT, callr, zip, openxlsx, promises and later packages (and
#' agridat for the example trials; rmarkdown and pandoc for the HTML report).
#'
#' @param port The TCP port to listen on; `NULL` for a free one.
#' @param launch.browser Open the app in the default browser.
#' @param host The address to listen on. `"127.0.0.1"` (the default) accepts this machine
#'   only; `"0.0.0.0"` accepts every machine that can reach it.
#' @param max_upload_mb The largest file, in megabytes, that the app reads.
#' @return Nothing useful; it runs until the app is stopped (Ctrl-C or Esc).
#' @seealso `vignette("app", package = "korvane")`
#' @examples
#' if (interactive()) run_app()
#' @export
run_app <- function(port = NULL, launch.browser = interactive(), host = "127.0.0.1",
                    max_upload_mb = 50) {
  app_require_packages()
  if (!is.null(port) && (!is.numeric(port) || length(port) != 1L || is.na(port) ||
                         port != round(port) || port < 1 || port > 65535)) {
    cli::cli_abort(c("{.arg port} must be a whole number from 1 to 65535, or {.code NULL}.",
                     "x" = "You supplied {shown_value(port)}."))
  }
  check_flag(launch.browser, "launch.browser")
  if (!is.character(host) || length(host) != 1L || is.na(host) || !nzchar(host)) {
    cli::cli_abort(c("{.arg host} must be one address, such as {.val 127.0.0.1}.",
                     "x" = "You supplied {shown_value(host)}."))
  }
  check_number(max_upload_mb, "max_upload_mb", 0, open = "min")
  # Shiny refuses larger requests outright; up to twice the limit they reach the app,
  # which refuses them with its own message.
  old <- options(shiny.maxRequestSize = 2 * max_upload_mb * 2^20,
                 shiny.sanitize.errors = TRUE)
  on.exit(options(old), add = TRUE)
  app <- shiny::shinyApp(app_ui(), app_server(max_upload_mb))
  shiny::runApp(app, port = port %||% getOption("shiny.port"),
                launch.browser = launch.browser, host = host)
}

app_packages <- c("shiny", "bslib", "DT", "callr", "zip", "openxlsx", "promises", "later")

app_require_packages <- function() {
  missing <- app_packages[!vapply(app_packages, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing)) {
    cli::cli_abort(c("The app needs the {.pkg {missing}} package{?s}.",
                     "i" = "Install {?it/them} with {.code install.packages({deparse(missing)})} \\
                            (on Debian: {.code apt install {paste0('r-cran-', tolower(missing))}})."))
  }
  invisible()
}
