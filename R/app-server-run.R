# The Model and Run steps: the settings become the list of choices (app_choices()), the
# analysis runs as a background job whose progress the page polls, and a cancel ends it
# at once.

app_run_server <- function(input, output, session, state, jobs) {
  output$model_message <- shiny::renderUI(app_message(state$model_error))
  shiny::observeEvent(input$run, {
    choices <- tryCatch(app_ready_choices(input, state), korvane_app_message = function(e) e)
    if (inherits(choices, "condition")) return(state$model_error <- conditionMessage(choices))
    state$model_error <- NULL
    app_job_cancel(jobs$analysis)
    jobs$analysis <- app_job_start(app_analysis_job, list(
      steps = app_fit_steps(choices), trial = state$trial, workers = app_workers()))
    state[["choices"]] <- choices
    state$analysed_source <- state$source
    state$result <- NULL
    state$failure <- NULL
    state$progress <- list(share = NA_real_, note = "", phase = "Starting")
    state$running <- TRUE
    shiny::updateNavbarPage(session, "step", "run")
  })
  shiny::observe({
    shiny::req(isTRUE(state$running), jobs$analysis)
    polled <- app_job_poll(jobs$analysis)
    if (polled$state == "running") {
      state$progress <- polled
      return(shiny::invalidateLater(400))
    }
    state$running <- FALSE
    state$elapsed <- as.numeric(difftime(Sys.time(), jobs$analysis$started, units = "secs"))
    jobs$analysis <- NULL
    if (polled$state == "failed") return(state$failure <- polled$message)
    state$result <- c(polled$value$value, list(notes = polled$value$notes))
    shiny::updateNavbarPage(session, "step", "results")
  })
  shiny::observeEvent(input$cancel, {
    if (!isTRUE(state$running)) return()
    app_job_cancel(jobs$analysis)
    jobs$analysis <- NULL
    state$running <- FALSE
    state$failure <- "The run was cancelled. Change the settings if you like and run again."
  })
  output$run_status <- shiny::renderUI(app_run_status(state, jobs))
}

# The settings on the page as the list of choices, once the data step's check has passed.
app_ready_choices <- function(input, state) {
  if (is.null(state$trial)) app_stop("Choose a trial on the Data page first.")
  columns <- app_columns(input)
  checked <- state$checked
  if (is.null(checked) || !identical(checked$columns, columns)) {
    app_stop("The columns are still being checked; try again in a moment.")
  }
  if (!is.null(checked$failure)) {
    app_stop(paste("The data need attention first (Data page):", checked$failure))
  }
  seed <- input$seed
  if (!is.numeric(seed) || is.na(seed) || seed < 1 || seed != round(seed) || seed > 2^31 - 1) {
    app_stop("The seed must be a whole number of at least 1.")
  }
  n_terms <- NULL
  if (input$model %in% c("ammi", "gge") && identical(input$terms_mode, "given")) {
    n_terms <- input$n_terms
    if (!is.numeric(n_terms) || is.na(n_terms) || n_terms < 0 || n_terms != round(n_terms)) {
      app_stop("The number of terms must be a whole number of at least 0.")
    }
  }
  c(list(increase = isTRUE(input$increase)),
    app_choices(columns$response, columns$genotype, columns$environment, columns$replicate,
                model = input$model, n_terms = n_terms, variance = input$variance,
                run = input$run_length, seed = seed))
}

# Workers for a run's chains: option korvane.app_workers, by default one (the chains one
# after another in the job's process, which on two cores beats starting workers).
app_workers <- function() {
  as.integer(getOption("korvane.app_workers", 1L))
}

app_run_status <- function(state, jobs) {
  if (isTRUE(state$running)) return(app_progress_bar(state$progress, jobs$analysis$started))
  if (!is.null(state$failure)) return(app_status(state$failure, "error"))
  if (!is.null(state$result)) {
    return(app_status(sprintf("The analysis finished in %.0f s: see the Results page.",
                              state$elapsed), "ok"))
  }
  shiny::p(class = "app-note", "No analysis has run yet: set it up on the Model page.")
}

app_status <- function(text, kind) {
  shiny::div(class = paste0("app-status app-status-", kind), text)
}

# A Bootstrap progress bar: its share when known (striped and moving while it is not),
# the phase, the time so far and the package's estimate of the time left.
app_progress_bar <- function(progress, started) {
  share <- progress$share
  known <- is.finite(share)
  width <- if (known) round(100 * share) else 100
  elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  note <- if (known && nzchar(progress$note)) paste0(", ", progress$note) else ""
  shiny::tagList(
    shiny::p(shiny::strong(if (nzchar(progress$phase)) progress$phase else "Starting")),
    shiny::div(class = "progress", style = "height: 1.4em;", shiny::div(
      class = paste("progress-bar", if (!known) "progress-bar-striped progress-bar-animated"),
      role = "progressbar", style = sprintf("width: %d%%;", width),
      `aria-valuenow` = width, `aria-valuemin` = 0, `aria-valuemax` = 100,
      if (known) sprintf("%d%%", width))),
    shiny::p(class = "app-note", sprintf("%.0f s so far%s", elapsed, note)))
}
