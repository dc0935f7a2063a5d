# The Report step. The HTML report (render_report()), the workbook and the CSV tables
# (export_results()) are made by a background job as soon as a fit is ready, and again
# when the selection intensity changes; the downloads hand out its files. The R code is
# written from the same spec as the run.

app_report_server <- function(input, output, session, state) {
  files <- new.env()
  views <- shiny::debounce(shiny::reactive(list(
    intensity = input$intensity, increase = isTRUE(state[["spec"]]$increase))), 1000)
  shiny::observeEvent(list(state$result, views()), {
    app_job_cancel(files$job)
    files$job <- NULL
    state$report <- NULL
    shiny::req(state$result$fit)
    folder <- tempfile("korvane-report")
    files$folders <- c(files$folders, folder)
    files$job <- app_job_start(app_report_job, c(list(fit = state$result$fit), views(),
                                                 list(folder = folder)))
    state$report_state <- "making"
  })
  shiny::observe({
    shiny::req(identical(state$report_state, "making"), files$job)
    polled <- app_job_poll(files$job)
    if (polled$state == "running") return(shiny::invalidateLater(500))
    files$job <- NULL
    state$report_state <- polled$state
    state$report <- if (polled$state == "done") polled$value$value else polled$message
  })
  session$onSessionEnded(function() {
    app_job_cancel(files$job)
    unlink(files$folders, recursive = TRUE)
  })
  output$report_status <- shiny::renderUI(app_report_status(state))
  output$report_html <- app_report_download(state, "report", "korvane-report.html")
  output$report_xlsx <- app_report_download(state, "workbook", "korvane-results.xlsx")
  output$report_zip <- app_report_download(state, "zip", "korvane-tables.zip")
  code <- shiny::reactive({
    fit <- shiny::req(state$result$fit)
    app_code(shiny::req(state$analysed_source), shiny::req(state[["spec"]]), views(),
             fit$n_terms)
  })
  output$code <- shiny::renderText(paste(code(), collapse = "\n"))
  output$report_code <- shiny::downloadHandler(
    filename = "korvane-analysis.R",
    content = function(file) writeLines(code(), file))
}

app_report_status <- function(state) {
  if (is.null(state$result$fit)) {
    return(shiny::p(class = "app-note", "Run an analysis first."))
  }
  switch(state$report_state %||% "making",
    making = app_status("Preparing the report and the tables...", "warn"),
    done = app_status("The report and the tables are ready.", "ok"),
    app_status(state$report, "error"))
}

# A download of one of the report job's files (`what`: report, workbook or zip).
app_report_download <- function(state, what, name) {
  shiny::downloadHandler(filename = name, content = function(file) {
    made <- shiny::isolate(state$report)
    if (!is.list(made) || is.null(made[[what]])) {
      stop("The report and the tables are not ready yet; try again in a moment.")
    }
    file.copy(made[[what]], file, overwrite = TRUE)
  })
}

# In the job: the report, the tables with their workbook, and a zip of the CSV tables, in
# `folder` (made by the session: the job's own temporary folder goes with its process).
app_report_job <- function(fit, intensity, increase, folder, progress_file) {
  app_job_guard(function() {
    tables <- file.path(folder, "tables")
    written <- export_results(fit, tables, intensity = intensity, increase = increase)
    report <- render_report(fit, file.path(folder, "korvane-report.html"),
                            intensity = intensity, increase = increase)
    csv <- written[names(written) != "workbook"]
    zipped <- file.path(folder, "korvane-tables.zip")
    zip::zip(zipped, basename(csv), root = tables)
    list(report = report, workbook = written[["workbook"]], zip = zipped)
  })
}
