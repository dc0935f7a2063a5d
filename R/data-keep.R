# Which draws a fit keeps. At the scale of a breeding programme (thousands of genotypes,
# hundreds of environments) the genotype scores or the stability deviations of every
# kept iteration fill the memory long before the chains are long enough; a user keeps the
# groups of variable_table the analysis needs. The chains always run on their complete
# state and end with it (fit$ends), and what is not kept is dropped as each stretch of a
# run returns, so a run needs the memory of what it keeps and of one stretch.

# The groups of a family, in the order of variable_table.
keep_groups <- function(family) {
  groups <- variable_table$group[variable_table$family == family]
  unique(groups[!is.na(groups)])
}

# `keep` as a fitting function takes it: NULL for every group, else groups of the fit's
# family (in the table's order).
check_keep <- function(keep, fit, call = parent.frame()) {
  family <- fit_family(fit)
  groups <- keep_groups(family)
  if (is.null(keep)) return(groups)
  fitter <- family_info(family)$fitter
  if (!is.character(keep) || anyNA(keep)) {
    cli::cli_abort(c("{.arg keep} must be {.code NULL} or a character vector of draw groups.",
                     "x" = "You supplied {shown_value(keep)}.",
                     "i" = "The groups of {.fn {fitter}} are {.val {groups}}."), call = call)
  }
  unknown <- setdiff(keep, groups)
  if (length(unknown)) {
    cli::cli_abort(c("{.arg keep} names {cli::qty(length(unknown))}{?a group/groups} \\
                      {.fn {fitter}} does not store: {.val {unknown}}.",
                     "i" = "Its groups are {.val {groups}}; the grand mean, the error \\
                            variance and the deviance are always kept."), call = call)
  }
  groups[groups %in% keep]
}

# Whether draws of the given groups are kept by a fit (NA: kept by every fit; a fit
# without a record keeps everything).
is_kept <- function(group, fit) {
  is.na(group) | is.null(fit$keep) | group %in% fit$keep
}

# The groups of a family's cell law or cell means (columns of family_table).
law_groups <- function(fit, what = c("law", "means")) {
  what <- match.arg(what)
  strsplit(family_info(fit_family(fit))[[what]], ",", fixed = TRUE)[[1L]]
}

#' Stop unless a fit kept the draws of some groups
#'
#' The one check of every method that reads draws: it names the groups missing and how
#' to get them. The error is reported from the outermost korvane function of the call
#' stack, the one the user called.
#' @param groups `keep` groups, or (with `variables = TRUE`) names of stored quantities.
#' @param needs Who needs them, for the message.
#' @return The fit, invisibly; the error carries the groups missing as `missing`.
#' @noRd
require_kept <- function(fit, groups, variables = FALSE, needs = "This", call = NULL) {
  if (variables) {
    # column by column: this check runs for every block of draws a method reads
    mine <- variable_table$family == fit_family(fit)
    groups <- variable_table$group[mine & variable_table$variable %in% groups]
  }
  missing <- unique(groups[!is_kept(groups, fit)])
  if (length(missing) == 0L) return(invisible(fit))
  kept <- if (length(fit$keep)) sprintf("c(%s)", paste0('"', fit$keep, '"', collapse = ", ")) else
    "character(0)"
  cli::cli_abort(c(
    "{needs} needs the {.val {missing}} draws, which the fit did not keep.",
    "i" = "It was fitted with {.code keep = {kept}}.",
    "i" = "Refit with {.arg keep} including {.val {missing}}."),
    call = call %||% korvane_frame(), class = "korvane_error_not_kept", missing = missing)
}
