# The summary of a fit on the page: whether the run reached the convergence targets, how
# the model was fitted, and the package's notes, in plain text.

# Whether a fit's main parameters meet the targets of an automatic run (auto_control()'s
# defaults), and what the package notes about it.
app_convergence <- function(fit) {
  s <- suppressWarnings(summary(fit))
  targets <- auto_control()
  table <- s$parameters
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
  list(converged = !missed, text = text, header = s$header, notes = s$notes)
}

app_results_status <- function(state) {
  fit <- state$result$fit
  if (is.null(fit)) {
    return(shiny::p(class = "app-note", "No results yet: run an analysis first."))
  }
  status <- app_convergence(fit)
  app_status(status$text, if (status$converged) "ok" else "warn")
}

app_summary_text <- function(fit) {
  status <- app_convergence(fit)
  shiny::tagList(
    shiny::h5("The fit"),
    shiny::tags$ul(lapply(trimws(status$header), shiny::tags$li)),
    if (length(status$notes)) {
      shiny::tagList(shiny::h5("Notes"), app_message(status$notes, "warning"))
    })
}
