# What the app's background jobs run (see app-job.R): the check of the chosen columns, and
# the analysis. Each returns through app_job_guard(): a value with the package's notes, or
# a failure message.

# The package's own checks of a trial and its columns, by the cheapest fit that makes them
# (one chain of two iterations of the simplest model): its errors, warnings and messages
# are those every fit of these columns would give. Returns the trial's description.
app_check_job <- function(trial, columns, progress_file) {
  app_job_guard(function() {
    progressr::handlers(progressr::handler_void())
    args <- c(list(trial), columns, list(model = "finlay_wilkinson", chains = 1L,
                                         iter = 2L, warmup = 1L, pointwise = FALSE,
                                         progress = TRUE))
    fit <- do.call("fit_stability", args)
    header <- suppressWarnings(summary(fit))$header
    trimws(header[grepl("^(Data:|\\s+\\d+ of \\d+ cells)", header)])
  })
}

app_phases <- c(compare_terms = "Choosing the number of terms (cross-validation over cells)",
                fit_ammi = "Sampling the posterior", fit_stability = "Sampling the posterior",
                extend_fit = "Sampling the chosen model's posterior until it has converged")

# The analysis: the steps of app_fit_steps(), run in order on `trial` with progress
# reported to the job's file. The value holds the fit and, when the number of terms was
# chosen, the comparison (without its fits).
app_analysis_job <- function(steps, trial, workers, progress_file) {
  app_job_guard(function() {
    progressr::handlers(app_progress_handler(progress_file))
    if (workers > 1L) future::plan(future::multisession, workers = workers)
    env <- new.env(parent = asNamespace("korvane"))
    env$trial <- trial
    for (step in steps) {
      fun <- if (is.name(step$call[[1L]])) as.character(step$call[[1L]]) else ""
      app_progress_write(progress_file, NA_real_, "", app_phases[fun] %|NA|% "")
      assign(step$name, eval(app_with_progress(step$call), env), envir = env)
    }
    comparison <- env$comparison
    if (!is.null(comparison)) comparison$fits <- NULL
    list(fit = env$fit, comparison = comparison)
  })
}

`%|NA|%` <- function(x, y) if (is.na(x)) y else unname(x)
