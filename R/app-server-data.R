# The Data step: read the upload or the example, preview it, offer its columns, and check
# the chosen columns with the package's own checks in a background job; their messages
# appear next to the input they concern.

app_data_server <- function(input, output, session, state, jobs, max_bytes) {
  output$sheet_choice <- shiny::renderUI({
    file <- input$file
    if (is.null(file) || !grepl("\\.xlsx?m?$", file$name, ignore.case = TRUE)) return(NULL)
    sheets <- tryCatch(suppressWarnings(openxlsx::getSheetNames(file$datapath)),
                       error = function(e) NULL)
    if (length(sheets) > 1L) shiny::selectInput("sheet", "Sheet", sheets)
  })
  shiny::observeEvent(list(input$source, input$file, input$example, input$sheet), {
    read <- app_read_input(input, max_bytes)
    state$source <- read$source
    state$trial <- read$trial
    state$read_error <- read$error
    columns <- names(read$trial)
    guess <- if (length(columns)) {
      app_guess_columns(columns, if (!is.null(read$source$kind) &&
                                     read$source$kind == "example") app_examples[[input$example]])
    } else list()
    for (role in c("response", "genotype", "environment")) {
      shiny::updateSelectInput(session, role, choices = columns, selected = guess[[role]])
    }
    shiny::updateSelectInput(session, "replicate",
                             choices = c("(none)" = app_no_column, columns),
                             selected = guess$replicate %||% app_no_column)
  })
  output$read_message <- shiny::renderUI(app_message(state$read_error))
  output$preview <- DT::renderDT({
    shiny::req(state$trial)
    DT::datatable(state$trial, rownames = FALSE, escape = TRUE,
                  options = list(pageLength = 10, scrollX = TRUE))
  })
  columns <- shiny::debounce(shiny::reactive(app_columns(input)), 300)
  shiny::observeEvent(list(state$trial, columns()), app_start_check(state, jobs, columns()),
                      ignoreNULL = FALSE)
  shiny::observe(app_poll_check(state, jobs))
  for (role in c(app_roles, "check")) local({
    slot <- role
    output[[paste0(slot, "_message")]] <- shiny::renderUI(app_check_messages(state, slot))
  })
  shiny::observeEvent(input$to_model, shiny::updateNavbarPage(session, "step", "model"))
}

app_roles <- c("response", "genotype", "environment", "replicate")

# The trial as chosen on the page: list(source, trial) or list(error).
app_read_input <- function(input, max_bytes) {
  tryCatch({
    source <- if (identical(input$source, "example")) {
      app_example_source(input$example)
    } else {
      file <- input$file
      if (is.null(file)) return(list())
      app_file_source(file$name, file$datapath, file$size, max_bytes, input$sheet)
    }
    list(source = source, trial = app_read_trial(source))
  }, korvane_app_message = function(e) list(error = conditionMessage(e)),
  error = function(e) list(error = app_unreadable))
}

# The columns chosen, in the form of fit_ammi()'s arguments (`replicate` NULL for none).
app_columns <- function(input) {
  out <- lapply(stats::setNames(app_roles, app_roles), function(role) input[[role]])
  if (identical(out$replicate, app_no_column) || !nzchar(out$replicate %||% "")) {
    out$replicate <- NULL
  }
  out
}

# The replicate choice "none" (selectize keeps an earlier value when asked to select "").
app_no_column <- "\u2205 none"

# A first choice of columns: the example's, else by common names, else in order.
app_guess_columns <- function(columns, example = NULL) {
  if (!is.null(example)) return(example[app_roles])
  patterns <- list(
    response = "^(yield|response|resp|value|trait|gy|y)$|yield",
    genotype = "^(gen|geno|genotype|variety|cultivar|line|entry|hybrid|cv|g)$|genotype|variety",
    environment = "^(env|environment|site|loc|location|trial|e)$|environment|location",
    replicate = "^(rep|replicate|replication|block|blk|r)$")
  out <- lapply(patterns, function(p) columns[grepl(p, columns, ignore.case = TRUE)][1L])
  left <- setdiff(columns, unlist(out))
  for (role in c("response", "genotype", "environment")) {
    if (is.na(out[[role]])) {
      out[[role]] <- left[1L]
      left <- left[-1L]
    }
  }
  lapply(out, function(column) if (!is.na(column)) column)
}

# Starts the package's check of the chosen columns (ending the one before); columns that
# cannot be right (one column in two roles) are refused by the app itself.
app_start_check <- function(state, jobs, columns) {
  app_job_cancel(jobs$check)
  jobs$check <- NULL
  state$checked <- NULL
  state$checking <- FALSE
  if (is.null(state$trial) || any(vapply(columns[1:3], is.null, logical(1)))) return()
  if (!all(unlist(columns) %in% names(state$trial))) return()
  used <- unlist(columns)
  if (anyDuplicated(used)) {
    twice <- names(used)[used == used[anyDuplicated(used)]]
    state$checked <- list(columns = columns, role = twice[2L], failure = sprintf(
      "The %s and the %s must be different columns.", twice[1L], twice[2L]))
    return()
  }
  jobs$check <- app_job_start(app_check_job, list(trial = state$trial, columns = columns))
  jobs$check_columns <- columns
  state$checking <- TRUE
}

app_poll_check <- function(state, jobs) {
  shiny::req(state$checking, jobs$check)
  polled <- app_job_poll(jobs$check)
  if (polled$state == "running") return(shiny::invalidateLater(250))
  columns <- jobs$check_columns
  jobs$check <- NULL
  state$checking <- FALSE
  state$checked <- if (polled$state == "failed") {
    list(columns = columns, failure = polled$message, role = app_message_role(polled$message))
  } else {
    list(columns = columns, lines = polled$value$value,
         notes = c(app_label_notes(shiny::isolate(state$trial), columns), polled$value$notes))
  }
}

# Columns that name almost as many genotypes or environments as there are plots are
# probably not the labels they were taken for: say so, since the fit would run anyway.
app_label_notes <- function(trial, columns) {
  notes <- vapply(c("genotype", "environment"), function(role) {
    n <- length(unique(trial[[columns[[role]]]]))
    if (n <= max(20, nrow(trial) / 2)) return("")
    sprintf(paste("The %s column \"%s\" has %d different values in %d rows: most %ss",
                  "would have a single plot. Is it the right column?"),
            role, columns[[role]], n, nrow(trial), role)
  }, character(1))
  notes[nzchar(notes)]
}

# The messages of the check for one input (`slot`: a role, or "check" for the trial as a
# whole: its description, the package's warnings, and messages about no single column).
app_check_messages <- function(state, slot) {
  checked <- state$checked
  if (slot == "check" && is.null(state$trial)) return(NULL)
  if (is.null(checked)) {
    return(if (slot == "check" && isTRUE(state$checking))
      shiny::p(class = "app-note", "Checking the columns..."))
  }
  if (!is.null(checked$failure)) {
    role <- checked$role %||% "check"
    return(if (identical(role, slot)) app_message(checked$failure))
  }
  if (slot != "check") return(NULL)
  shiny::tagList(lapply(checked$lines, function(l) shiny::p(class = "app-note", l)),
                 app_message(checked$notes, "warning"))
}

# The input a message of the package concerns: the first column role it names (as an
# argument, `genotype`, or as "the genotype column"), or "check" for none.
app_message_role <- function(text) {
  at <- vapply(app_roles, function(role) {
    hit <- regexpr(sprintf("`%s`|%s column", role, role), text, ignore.case = TRUE)
    if (hit < 0) Inf else as.numeric(hit)
  }, numeric(1))
  if (all(is.infinite(at))) "check" else app_roles[which.min(at)]
}
