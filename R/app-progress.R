# A background job's progress, as one line of a small file: the share done (or NA), the
# note of the package's progress bar (the time left) and the phase of the analysis. The
# job replaces the file whole, so the session never reads half a line.

app_progress_write <- function(file, share = NA_real_, note = "", phase = NULL) {
  old <- app_progress_read(file)
  line <- paste(format(share), gsub("[\t\n]", " ", note),
                gsub("[\t\n]", " ", phase %||% old$phase), sep = "\t")
  part <- paste0(file, ".part")
  writeLines(line, part)
  file.rename(part, file)
  invisible()
}

app_progress_read <- function(file) {
  line <- if (file.exists(file)) tryCatch(readLines(file, n = 1L, warn = FALSE),
                                         error = function(e) character(0))
  fields <- if (length(line)) strsplit(line, "\t", fixed = TRUE)[[1L]] else character(0)
  fields <- c(fields, rep("", 3L - length(fields)))
  list(share = suppressWarnings(as.numeric(fields[1L])), note = fields[2L],
       phase = fields[3L])
}

# A progressr handler that writes the package's progress bar (steps of a thousand, with
# the time left as its message) to the job's progress file.
app_progress_handler <- function(file) {
  report <- function(step, max_steps, message = NULL, ...) {
    share <- if (length(step) && length(max_steps) && max_steps > 0) step / max_steps
    app_progress_write(file, share %||% NA_real_, paste(message, collapse = " "))
  }
  progressr::make_progression_handler("korvane_app", enable = TRUE, reporter = list(
    initiate = report, update = report, finish = function(...) NULL))
}
