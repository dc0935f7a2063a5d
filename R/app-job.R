# Work the app does outside the session's R process, so that the page stays responsive and
# a cancelled or crashed run cannot take the app down: a job is a background R process
# (callr) running one function of this package, which reports its progress through a small
# file that the session polls.

# Starts `fun(args..., progress_file = <file>)` in a background R process that loads the
# installed korvane. Returns the job: the process, its progress file and its start time.
app_job_start <- function(fun, args) {
  progress <- tempfile("korvane-progress", fileext = ".txt")
  process <- callr::r_bg(fun, args = c(args, list(progress_file = progress)),
                         libpath = .libPaths(), stdout = NULL, stderr = NULL,
                         package = TRUE, supervise = TRUE)
  list(process = process, progress_file = progress, started = Sys.time())
}

# A job's state: `running` with its progress (share done, NA while unknown; a note such as
# the time left; the phase), or `done` with the function's value, or `failed` with a
# message for the page.
app_job_poll <- function(job) {
  if (job$process$is_alive()) {
    return(c(list(state = "running"), app_progress_read(job$progress_file)))
  }
  result <- tryCatch(job$process$get_result(), error = function(e) NULL)
  unlink(job$progress_file)
  if (is.null(result)) {
    return(list(state = "failed", message = paste(
      "The analysis stopped unexpectedly (its R process ended without a result).",
      "The app is still running: check the data and settings and run again.")))
  }
  if (!is.null(result$failure)) return(list(state = "failed", message = result$failure))
  list(state = "done", value = result)
}

# Ends a job and every process it started (the workers of a parallel plan).
app_job_cancel <- function(job) {
  if (is.null(job)) return(invisible())
  if (job$process$is_alive()) try(job$process$kill_tree(), silent = TRUE)
  unlink(job$progress_file)
  invisible()
}

# In the job: the value of `body()`, or a failure message for the page, with the warnings
# and messages the package gave on the way (in plain text).
app_job_guard <- function(body) {
  notes <- character(0)
  value <- tryCatch(
    withCallingHandlers(body(), warning = function(w) {
      notes <<- c(notes, app_condition_text(w))
      invokeRestart("muffleWarning")
    }, message = function(m) {
      notes <<- c(notes, app_condition_text(m))
      invokeRestart("muffleMessage")
    }),
    error = function(e) structure(list(failure = app_error_text(e)), class = "app_failure"))
  if (inherits(value, "app_failure")) return(unclass(value))
  list(value = value, notes = unique(notes[nzchar(notes)]))
}
