# The Report step. The HTML report (render_report()), the workbook and the CSV tables
# (export_results()) are made by a background job as soon as a fit is ready, and again
# when the selection intensity changes. A download waits for the job's files of the views
# on the page (starting the job if none is making them), so it never hands out a missing,
# half-written or outdated file. The R code is written from the same choices as the run.

app_report_server <- function(input, output, session, state) {
  shown <- function() list(intensity = input$intensity,
                           increase = isTRUE(state[["choices"]]$increase))
  views <- shiny::debounce(shiny::reactive(shown()), 1000)
  maker <- app_report_maker(state)
  shiny::observeEvent(state$result, maker$start(shiny::req(state$result$fit),
                                                shiny::isolate(views())))
  shiny::observeEvent(views(), {
    fit <- shiny::req(state$result$fit)
    if (!identical(views(), maker$made()$views)) maker$start(fit, views())
  })
  shiny::observe({
    shiny::req(identical(state$report$state, "making"))
    if (identical(maker$poll()$state, "making")) shiny::invalidateLater(500)
  })
  session$onSessionEnded(maker$end)
  made <- function() app_report_ready(maker, shiny::isolate(state$result$fit),
                                      shiny::isolate(shown()), session)
  output$report_status <- shiny::renderUI(app_report_status(state))
  output$report_html <- app_report_download(made, "report", "korvane-report.html")
  output$report_xlsx <- app_report_download(made, "workbook", "korvane-results.xlsx")
  output$report_zip <- app_report_download(made, "zip", "korvane-tables.zip")
  app_code_server(output, session, state, views)
}

# The report job of a session: `start(fit, views)` replaces any job by one for these
# views; `poll()` checks it and returns the report's record (`state` making, done or
# failed; `token`, counting the jobs; `views`; `files` or `message`), which it also puts
# in `state$report` for the page. A download polls it directly: while a download waits,
# Shiny holds back the session's timers.
app_report_maker <- function(state) {
  own <- new.env()
  own$token <- 0L
  record <- function(report) {
    own$report <- report
    state$report <- report
    report
  }
  list(
    start = function(fit, views) {
      app_job_cancel(own$job)
      own$token <- own$token + 1L
      folder <- tempfile("korvane-report")
      own$folders <- c(own$folders, folder)
      own$job <- app_job_start(app_report_job, c(list(fit = fit), views,
                                                 list(folder = folder)))
      record(list(state = "making", token = own$token, views = views))
    },
    poll = function() {
      report <- own$report
      if (!identical(report$state, "making")) return(report)
      polled <- app_job_poll(own$job)
      if (polled$state == "running") return(report)
      own$job <- NULL
      report$state <- polled$state
      if (polled$state == "done") report$files <- polled$value$value
      report$message <- polled$message
      record(report)
    },
    made = function() own$report,
    end = function() {
      app_job_cancel(own$job)
      unlink(own$folders, recursive = TRUE)
    })
}

app_code_server <- function(output, session, state, views) {
  code <- shiny::reactive({
    fit <- shiny::req(state$result$fit)
    app_code(shiny::req(state$analysed_source), shiny::req(state[["choices"]]), views(),
             fit$n_terms)
  })
  output$code <- shiny::renderText(paste(code(), collapse = "\n"))
  output$report_code <- shiny::downloadHandler(
    filename = "korvane-analysis.R",
    content = function(file) {
      if (is.null(state$result$fit)) app_download_refused("Run an analysis first.", session)
      writeLines(code(), file)
    })
}

# A promise of the report job's files for the views `chosen`: those made already, or
# those of the job making them, or of a job started for them. It fails with a message
# (shown on the page) when the job fails or the settings change before it ends.
app_report_ready <- function(maker, fit, chosen, session) {
  if (is.null(fit)) app_download_refused("Run an analysis first.", session)
  report <- maker$made()
  if (is.null(report) || !identical(report$views, chosen) || report$state == "failed") {
    report <- maker$start(fit, chosen)
  }
  token <- report$token
  promises::promise(function(resolve, reject) {
    check <- function() {
      report <- maker$poll()
      if (!identical(report$token, token)) {
        return(reject(app_download_refused(paste(
          "The settings changed while the files were being made; click the download",
          "again."), session, stop = FALSE)))
      }
      switch(report$state,
        done = resolve(report$files),
        failed = reject(app_download_refused(report$message, session, stop = FALSE)),
        later::later(check, 0.25))
    }
    check()
  })
}

# A download that cannot be made: its reason in a notification on the page, and an error
# (raised, or returned for a promise to reject with) that fails the download.
app_download_refused <- function(text, session, stop = TRUE) {
  shiny::showNotification(text, type = "error", duration = 10, session = session)
  error <- simpleError(text)
  if (stop) stop(error)
  error
}

app_report_status <- function(state) {
  if (is.null(state$result$fit)) {
    return(shiny::p(class = "app-note", "Run an analysis first."))
  }
  switch(state$report$state %||% "making",
    making = app_status(paste("Preparing the report and the tables... A download clicked",
                              "now arrives as soon as they are made."), "warn"),
    done = app_status("The report and the tables are ready.", "ok"),
    app_status(state$report$message, "error"))
}

# A download of one of the report job's files (`what`: report, workbook or zip), once
# `made()` (a promise of them) is fulfilled.
app_report_download <- function(made, what, name) {
  shiny::downloadHandler(filename = name, content = function(file) {
    promises::then(made(), function(files) {
      if (!file.copy(files[[what]], file, overwrite = TRUE)) {
        stop("The file could not be copied.")
      }
    })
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
