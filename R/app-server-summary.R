# The summary of a fit on the page: whether the run reached the convergence targets, how
# the model was fitted, and the package's notes, in plain text.

# Whether a fit's main parameters meet the targets of an automatic run (auto_control()'s
# defaults), and what the package notes about it.
app_convergence <- function(fit) {
  s <- suppressWarnings(summary(fit))
  targets <- auto_control()
  table <- app_plain_table(s$parameters)
  rhat <- suppressWarnings(max(table$rhat, na.rm = TRUE))
  ess <- suppressWarnings(min(table$ess_bulk, table$ess_tail, na.rm = TRUE))
  missed <- !is.finite(rhat) || rhat > targets$rhat ||
    ess < min(targets$ess_bulk, targets$ess_tail) ||
    any(grepl("automatic run ended", s$notes, fixed = TRUE))
  text <- if (missed) {
    sprintf(paste("This run did not reach the convergence targets (R-hat at most %s and",
                  "effective sample sizes of at least %s; here the largest R-hat is %s and",
                  "the smallest ESS %s). Treat the results as provisional: run again with",
                  "the automatic run length before deciding."),
            format(targets$rhat), format(targets$ess_bulk), format(round(rhat, 3)),
            format(round(ess)))
  } else {
    sprintf(paste("The chains have converged: every main parameter has R-hat at most %s",
                  "and effective sample sizes of at least %s."),
            format(targets$rhat), format(targets$ess_bulk))
  }
  list(converged = !missed, text = text, header = s$header, notes = s$notes,
       parameters = table)
}

app_results_status <- function(status) {
  if (is.null(status)) {
    return(shiny::p(class = "app-note", "No results yet: run an analysis first."))
  }
  app_status(status$text, if (status$converged) "ok" else "warn")
}

app_summary_text <- function(status) {
  shiny::tagList(
    shiny::h5("The fit"),
    shiny::tags$ul(lapply(trimws(status$header), shiny::tags$li)),
    if (length(status$notes)) {
      shiny::tagList(shiny::h5("Notes"), app_message(status$notes, "warning"))
    })
}

# The posterior package's summary as plain columns (its number classes format themselves).
app_plain_table <- function(table) {
  as.data.frame(lapply(table, function(col) if (is.numeric(col)) as.numeric(col) else col),
                stringsAsFactors = FALSE)
}
