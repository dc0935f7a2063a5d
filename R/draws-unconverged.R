# Saying that a fit has not converged where users look: once when the fit is made, and
# once in every prediction or decision made from it. The warnings are of class
# `korvane_warning_unconverged`, so that they can be caught or muffled as one.

# What a convergence record (check_convergence()) missed, as text: each missed criterion
# with its worst value and quantity.
missed_targets <- function(record) {
  r <- record$reached[!record$reached$met, , drop = FALSE]
  if (nrow(r) == 0L) return(character(0))
  value <- ifelse(r$criterion == "R-hat", sprintf("%.3f", r$value), sprintf("%.0f", r$value))
  sign <- ifelse(r$criterion == "R-hat", ">", "<")
  sprintf("%s%s %s %s %s (%s)", ifelse(r$group == "cells", "cell ", ""), r$criterion, value,
          sign, vapply(r$target, format, character(1)), r$worst)
}

# The warning of a fit that missed its targets, when it is made.
warn_unconverged_fit <- function(fit) {
  record <- fit$convergence
  if (is.null(record) || isTRUE(record$met)) return(invisible(fit))
  status <- fit$auto$status
  head <- if (is.null(status)) {
    "The chains have not converged:"
  } else {
    sprintf("The automatic run stopped (%s) before the chains converged:",
            switch(status,
                   time = sprintf("time limit of %s s", format(fit$auto$targets$max_time)),
                   iterations = sprintf("iteration limit of %s",
                                        format(fit$auto$targets$max_iter, big.mark = ",")),
                   status))
  }
  missed <- paste(missed_targets(record), collapse = "; ")
  cli::cli_warn(c("{head} {missed}.",
                  "i" = "Estimates and decisions from it may be unreliable. Continue the \\
                         chains with {.code extend_fit(fit, iter = \"auto\")}.",
                  disagreement_hint(record)),
                class = "korvane_warning_unconverged", call = korvane_frame())
  invisible(fit)
}

# Chains whose R-hat stays above the level at which a run counts them as not mixed may
# each have settled in a different part of the posterior: weakly identified terms (sizes
# nearly equal, or a sparse trial that cannot tell which directions the terms take) leave
# it with several modes of similar height, which longer chains cross rarely.
disagreement_hint <- function(record) {
  rhat <- record$reached$value[record$reached$criterion == "R-hat"]
  rhat <- max(c(1, rhat[!is.na(rhat)]))
  if (rhat <= (record$targets$mixed_rhat %||% 1.05)) return(character(0))
  c("i" = sprintf(paste("The chains disagree (largest R-hat %.2f): they may sit in different",
                        "modes of the posterior, as terms the trial cannot pin down do.",
                        "Fewer terms may be identified better: see compare_terms()."), rhat))
}

# The note of a prediction or decision made from a fit that missed its targets: once per
# call of the function the user called, however many korvane functions it goes through
# (each marks its frame; a frame further up that is marked already said it).
note_unconverged <- function(fit, frame = parent.frame()) {
  record <- fit$convergence
  if (is.null(record) || isTRUE(record$met)) return(invisible())
  for (f in sys.frames()) {
    if (exists(".korvane_unconverged_noted", envir = f, inherits = FALSE)) return(invisible())
  }
  assign(".korvane_unconverged_noted", TRUE, envir = frame)
  missed <- paste(missed_targets(record), collapse = "; ")
  cli::cli_warn(c("This fit has not converged ({missed}).",
                  "i" = "Its results may be unreliable; continue the chains with \\
                         {.code extend_fit(fit, iter = \"auto\")}."),
                class = "korvane_warning_unconverged", call = korvane_frame())
  invisible()
}
