# The app's server: one `state` per browser session (its trial, its jobs, its results), so
# that sessions never see each other's data; nothing is kept outside it.

app_server <- function(max_upload_mb = 50) {
  max_bytes <- max_upload_mb * 2^20
  function(input, output, session) {
    state <- shiny::reactiveValues(source = NULL, trial = NULL, check = NULL,
                                   checked = NULL, job = NULL, progress = NULL,
                                   result = NULL, failure = NULL, choices = NULL)
    jobs <- new.env()
    session$onSessionEnded(function() {
      app_job_cancel(jobs$check)
      app_job_cancel(jobs$analysis)
    })
    app_data_server(input, output, session, state, jobs, max_bytes)
    app_run_server(input, output, session, state, jobs)
    app_results_server(input, output, session, state)
    app_report_server(input, output, session, state)
  }
}

# A message box: plain text in a coloured paragraph (escaped by the tag).
app_message <- function(text, kind = "error") {
  if (is.null(text) || !length(text) || all(!nzchar(text))) return(NULL)
  shiny::tagList(lapply(text, function(t) shiny::p(class = paste0("app-", kind), t)))
}
