# What the page says when something goes wrong: the package's own messages (written for
# its users) in plain text, and for any other error a plain sentence instead of R's text,
# which names internals a breeder cannot act on.

app_condition_text <- function(cond) {
  text <- cli::ansi_strip(conditionMessage(cond))
  lines <- trimws(strsplit(text, "\n", fixed = TRUE)[[1L]])
  # cli's bullets: a cross, an i, a tick, a bang, a dot
  lines <- sub("^(\u2716|\u2139|\u2714|!|\u2022|\\*)\\s*", "", lines)
  paste(lines[nzchar(lines)], collapse = " ")
}

app_error_text <- function(e) {
  if (inherits(e, "korvane_app_message") || app_is_own_error(e)) {
    return(app_condition_text(e))
  }
  paste("The analysis could not be completed: an unexpected error occurred in R.",
        "Check the columns and settings, or try a short run or fewer terms.")
}

# Errors raised by korvane's own checks (cli_abort() in one of its functions) are written
# for the user; others come from deeper down.
app_is_own_error <- function(e) {
  call <- conditionCall(e)
  if (!inherits(e, "rlang_error") || !is.call(call)) return(FALSE)
  fun <- call[[1L]]
  if (is.function(fun)) return(identical(environment(fun), asNamespace("korvane")))
  is.name(fun) && exists(as.character(fun), envir = asNamespace("korvane"), inherits = FALSE)
}
