# The argument checks every exported function uses. Each failure names the argument, says
# what would be accepted and stops before anything is computed. `call` is the frame of the
# exported function, so that the error is reported from the function the user called.

# match.arg() with an error that names the argument and lists the choices.
check_choice <- function(x, choices, arg, call = parent.frame()) {
  if (identical(x, choices)) return(choices[[1L]])
  if (is.character(x) && length(x) == 1L && !is.na(x) && x %in% choices) return(x)
  cli::cli_abort(c("{.arg {arg}} must be one of {.or {.val {choices}}}.",
                   "x" = "You supplied {.val {format(x)}}."), call = call)
}

is_whole <- function(x) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) && x == round(x)
}

check_count <- function(x, arg, min = 1L, call = parent.frame()) {
  if (!is_whole(x) || x < min || x > .Machine$integer.max) {
    cli::cli_abort(c("{.arg {arg}} must be a whole number of at least {min}.",
                     "x" = "You supplied {shown_value(x)}."), call = call)
  }
  as.integer(x)
}

# Whole numbers, at least two of them different, none below `min`.
check_counts <- function(x, arg, min = 0L, hint = NULL, call = parent.frame()) {
  if (!is.numeric(x) || anyNA(x) || any(!is.finite(x)) || any(x != round(x)) ||
      any(x < min) || length(unique(x)) < 2L) {
    cli::cli_abort(c("{.arg {arg}} must hold at least two different whole numbers, {min} or more.",
                     "i" = hint), call = call)
  }
  sort(unique(as.integer(x)))
}

check_flag <- function(x, arg, call = parent.frame()) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    cli::cli_abort("{.arg {arg}} must be {.code TRUE} or {.code FALSE}.", call = call)
  }
  x
}

# One finite number between `min` and `max`; `open` names the ends that are excluded
# ("min", "max" or both).
check_number <- function(x, arg, min = -Inf, max = Inf, open = character(0), hint = NULL,
                         call = parent.frame()) {
  inside <- function(x) {
    (if ("min" %in% open) x > min else x >= min) && (if ("max" %in% open) x < max else x <= max)
  }
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || !inside(x)) {
    cli::cli_abort(c("{.arg {arg}} must be a single finite number{range_text(min, max, open)}.",
                     "x" = "You supplied {shown_value(x)}.", "i" = hint), call = call)
  }
  x
}

check_prob <- function(x, arg, call = parent.frame()) {
  check_number(x, arg, 0, 1, open = c("min", "max"), hint = "For example 0.9.", call = call)
}

check_fraction <- function(x, arg, call = parent.frame()) {
  check_number(x, arg, 0, 1, open = "max", call = call)
}

# Probabilities, any number of them.
check_probs <- function(x, arg, call = parent.frame()) {
  if (!is.numeric(x) || length(x) == 0L || anyNA(x) || any(x < 0 | x > 1)) {
    cli::cli_abort("{.arg {arg}} must be probabilities between 0 and 1.", call = call)
  }
  x
}

# Finite numbers above zero (or at least zero), as many as one of `lengths`.
check_positive <- function(x, arg, lengths = 1L, allow_zero = FALSE, call = parent.frame()) {
  ok <- is.numeric(x) && length(x) %in% lengths && all(is.finite(x)) &&
    (if (allow_zero) all(x >= 0) else all(x > 0))
  if (!ok) {
    sign <- if (allow_zero) "non-negative" else "positive"
    noun <- if (max(lengths) > 1L) "numbers" else "number"
    cli::cli_abort(c("{.arg {arg}} must be {.or {unique(lengths)}} {sign} finite {noun}.",
                     "x" = "You supplied {shown_value(x)}."), call = call)
  }
  x
}

# Arguments that a function sets itself and that `...` must therefore not carry.
check_dots_free <- function(dots, reserved, hint = NULL, call = parent.frame()) {
  clash <- intersect(names(dots), reserved)
  if (length(clash)) {
    cli::cli_abort(c("Do not pass {.arg {clash}} through {.arg ...}.", "i" = hint), call = call)
  }
  invisible(dots)
}

# `...` of a method that takes nothing there: an argument given by mistake (a misspelt
# name, or one the method does not have) is an error rather than silently ignored.
check_dots_empty <- function(dots, fun, known, call = parent.frame()) {
  if (length(dots) == 0L) return(invisible(NULL))
  given <- names(dots) %||% rep("", length(dots))
  shown <- ifelse(nzchar(given), given, paste0("..", seq_along(dots)))
  cli::cli_abort(c("{.fn {fun}} has no argument{?s} {.arg {shown}}.",
                   "i" = "Its arguments are {.arg {known}}."), call = call)
}

# A fit of the given family ("ammi", "stability"), or of any family when `family` is NULL.
check_fit <- function(fit, family = NULL, arg = "fit", call = parent.frame()) {
  wanted <- if (is.null(family)) family_table else family_table[family_table$family == family, ]
  if (inherits(fit, wanted$class)) return(invisible(fit))
  fitters <- wanted$fitter
  what <- if (is.null(family)) "a fit from {.or {.fn {fitters}}}" else
    "a {.cls {wanted$class}} fit from {.fn {fitters}}"
  cli::cli_abort(c(paste0("{.arg {arg}} must be ", what, "."),
                   "x" = "It is {.obj_type_friendly {fit}}."), call = call)
}

range_text <- function(min, max, open) {
  if (is.infinite(min) && is.infinite(max)) return("")
  if (is.infinite(max)) {
    return(sprintf(" %s %s", if ("min" %in% open) "above" else "of at least", min))
  }
  sprintf(" in %s%s, %s%s", if ("min" %in% open) "(" else "[", min, max,
          if ("max" %in% open) ")" else "]")
}

shown_value <- function(x) {
  if (is.numeric(x) && length(x) == 1L) return(format(x))
  if (is.numeric(x) && length(x) > 1L) {
    return(paste0(length(x), " numbers (", paste(format(utils::head(x, 3)), collapse = ", "),
                  if (length(x) > 3L) ", ..." else "", ")"))
  }
  cli::format_inline("{.obj_type_friendly {x}}")
}

# A view of an AMMI fit that needs at least `at_least` multiplicative terms.
check_terms <- function(fit, at_least, call = parent.frame()) {
  q <- fit$n_terms %||% 0L
  if (q < at_least) {
    cli::cli_abort(c("This plot needs a fit with at least {at_least} multiplicative \\
                      term{?s}; the fit has {q}.",
                     "i" = "Refit with {.code n_terms = {at_least}} or more\\
                            {if (at_least == 2) ', or use type = \"ammi1\"'}."),
                   call = call)
  }
  invisible(fit)
}

# Environments to label: NULL for all of them, else names among `available`.
check_labels <- function(labels, available, arg = "labels", call = parent.frame()) {
  if (is.null(labels)) return(available)
  if (!is.character(labels) || anyNA(labels)) {
    cli::cli_abort("{.arg {arg}} must be {.code NULL} (label all) or a character vector of \\
                    environment names.", call = call)
  }
  unknown <- setdiff(labels, available)
  if (length(unknown)) {
    cli::cli_abort(c("{.arg {arg}} names environment{?s} not in the fit: {.val {unknown}}.",
                     "i" = "Use names from {.code fit$data$environments}."), call = call)
  }
  labels
}

# One environment of the fit, by name.
check_environment <- function(x, available, arg = "environment", call = parent.frame()) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% available) {
    cli::cli_abort(c("{.arg {arg}} must be the name of one environment of the fit.",
                     "x" = "You supplied {shown_value(x)}.",
                     "i" = "Use a name from {.code fit$data$environments}."), call = call)
  }
  x
}

# A fit with at least one kept draw: one interrupted before its first kept iteration has
# none, and nothing can be computed from it.
check_draws <- function(fit, arg = "fit", call = parent.frame()) {
  if (length(fit$draws[[1L]]$mu) == 0L) {
    cli::cli_abort(c("{.arg {arg}} holds no draws: its sampling was interrupted before the \\
                      first kept iteration.",
                     "i" = "Continue it with {.code extend_fit({arg}, 0)}, or fit it again."),
                   call = call)
  }
  invisible(fit)
}

# The frame of the outermost call of a korvane function: errors raised deep inside a
# method are reported as errors of the function the user called.
korvane_frame <- function() {
  ns <- topenv(environment(korvane_frame))
  for (k in seq_len(sys.nframe())) {
    if (identical(environment(sys.function(k)), ns)) return(sys.frame(k))
  }
  parent.frame()
}

# The end of every validator of a result class: x, or one error that lists what is wrong
# with it (problems: one sentence each, none when x is valid).
check_valid <- function(x, class, problems, call = parent.frame()) {
  if (length(problems)) {
    cli::cli_abort(c("Invalid {.cls {class}} object.",
                     stats::setNames(problems, rep("x", length(problems)))), call = call)
  }
  x
}
