# Argument checks shared by the simulation, decision and plotting functions. Each one
# names the offending argument and says what would be accepted.

need_count <- function(x, arg, min = 0) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x != round(x) || x < min) {
    cli::cli_abort("{.arg {arg}} must be a single whole number of at least {min}, not {.val {format(x)}}.",
                   call = parent.frame())
  }
  invisible(as.integer(x))
}

need_fraction <- function(x, arg, open = FALSE) {
  bad <- !is.numeric(x) || length(x) != 1L || !is.finite(x) || x < 0 || x >= 1 ||
    (open && x == 0)
  if (bad) {
    cli::cli_abort("{.arg {arg}} must be a single number in {if (open) '(0, 1)' else '[0, 1)'}, not {.val {format(x)}}.",
                   call = parent.frame())
  }
  invisible(x)
}

need_positive <- function(x, arg, lengths = 1L, allow_zero = FALSE) {
  ok <- is.numeric(x) && length(x) %in% lengths && all(is.finite(x)) &&
    (if (allow_zero) all(x >= 0) else all(x > 0))
  if (!ok) {
    cli::cli_abort(c("{.arg {arg}} must be a vector of length {.or {unique(lengths)}} of {if (allow_zero) 'non-negative' else 'positive'} finite numbers.",
                     x = "It has length {length(x)}."),
                   call = parent.frame())
  }
  invisible(x)
}

need_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    cli::cli_abort("{.arg {arg}} must be {.code TRUE} or {.code FALSE}.", call = parent.frame())
  }
  invisible(x)
}

need_prob <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0 || x >= 1) {
    cli::cli_abort("{.arg {arg}} must be a single probability strictly between 0 and 1, such as 0.9.",
                   call = parent.frame())
  }
  invisible(x)
}

need_fit <- function(fit, class, arg = "fit") {
  if (!inherits(fit, class)) {
    cli::cli_abort(c("{.arg {arg}} must be a fitted model of class {.cls {class}}.",
                     x = "It is {.obj_type_friendly {fit}}.",
                     i = "Fit one with {.fn fit_ammi} or {.fn fit_stability}."),
                   call = parent.frame())
  }
  invisible(fit)
}

# match.arg() with an error that names the argument and lists the choices.
pick_type <- function(type, choices, arg = "type") {
  if (identical(type, choices)) return(choices[1])
  if (!is.character(type) || length(type) != 1L || !type %in% choices) {
    cli::cli_abort("{.arg {arg}} must be one of {.or {.val {choices}}}.", call = parent.frame())
  }
  type
}
