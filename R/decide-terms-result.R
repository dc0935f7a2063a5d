# The result of compare_terms(): the table of the numbers of terms compared, by
# cross-validation over cells or by WAIC, the recommended number, and its print() method.

# Differences below this many units of elpd count as negligible for WAIC.
negligible_elpd <- 4

# The fewest terms among those near the best.
choose_terms <- function(table) {
  min(table$n_terms[table$near_best])
}

term_table <- function(comparison, n_terms, labels) {
  rows <- rownames(comparison)
  col <- function(nm) if (nm %in% colnames(comparison)) unname(comparison[, nm]) else NA_real_
  table <- data.frame(
    n_terms = n_terms[match(rows, labels)],
    elpd_diff = col("elpd_diff"), se_diff = col("se_diff"),
    elpd_waic = col("elpd_waic"), se_elpd_waic = col("se_elpd_waic"),
    p_waic = col("p_waic"), waic = col("waic"),
    row.names = NULL
  )
  table$near_best <- table$elpd_diff >= -pmax(table$se_diff, negligible_elpd)
  table
}

new_term_comparison <- function(comparison, waics, n_terms, labels) {
  table <- term_table(comparison, n_terms, labels)
  validate_term_comparison(structure(
    list(criterion = "waic", table = table, chosen = choose_terms(table),
         comparison = comparison, waic = waics),
    class = "korvane_term_comparison"
  ))
}

#' The comparison table of cross-validated numbers of terms
#'
#' @param scores Per number of terms, the held-out scores from run_folds().
#' @param failed Folds whose fit failed for some number of terms: their cells are left
#'   out for every number, so that every one is scored on the same cells.
#' @noRd
new_cv_comparison <- function(scores, n_terms, plan, failed = integer(0)) {
  cells <- lapply(scores, function(s) {
    kept <- s$cells[!s$cells$fold %in% failed, , drop = FALSE]
    kept[order(kept$cell), , drop = FALSE]
  })
  lpd <- vapply(cells, `[[`, numeric(nrow(cells[[1L]])), "lpd")
  lpd <- matrix(lpd, ncol = length(cells))
  n_c <- nrow(lpd)
  best <- which.max(colSums(lpd))
  diff <- lpd - lpd[, best]
  table <- data.frame(
    n_terms = unname(n_terms),
    elpd_diff = colSums(diff), se_diff = sqrt(n_c * apply(diff, 2L, stats::var)),
    elpd_cv = colSums(lpd), se_elpd_cv = sqrt(n_c * apply(lpd, 2L, stats::var)),
    rmse = vapply(cells, function(x) sqrt(mean((x$observed - x$predicted)^2)), numeric(1)),
    row.names = NULL
  )
  table$near_best <- table$elpd_diff >= -table$se_diff
  table <- table[order(-table$elpd_cv, table$n_terms), , drop = FALSE]
  rownames(table) <- NULL
  table$elpd_diff[1L] <- 0
  structure(list(criterion = "cv", table = table, chosen = choose_terms(table),
                 folds = scored_folds(plan$fold_of, failed), n_folds = plan$folds,
                 heldout = stats::setNames(cells, paste0("Q", n_terms))),
            class = "korvane_term_comparison")
}

validate_term_comparison <- function(x) {
  t <- x$table
  if (!is.data.frame(t) || anyNA(t$n_terms) || anyDuplicated(t$n_terms) ||
      !isTRUE(x$chosen %in% t$n_terms) || !isTRUE(t$elpd_diff[1] == 0) ||
      !isTRUE(x$criterion %in% c("cv", "waic"))) {
    cli::cli_abort("Invalid {.cls korvane_term_comparison} object.")
  }
  x
}

#' @export
print.korvane_term_comparison <- function(x, digits = 1, ...) {
  t <- x$table
  cv <- identical(x$criterion, "cv")
  cli::cat_line(if (cv) {
    sprintf("Number of multiplicative terms compared by %d-fold cross-validation over %d held-out cells (best first):",
            x$n_folds, sum(x$folds > 0))
  } else "Number of multiplicative terms compared by WAIC (best first):")
  shown <- data.frame(n_terms = t$n_terms, elpd_diff = round(t$elpd_diff, digits),
                      se_diff = round(t$se_diff, digits))
  if (cv) {
    shown <- cbind(shown, elpd_cv = round(t$elpd_cv, digits),
                   se_elpd_cv = round(t$se_elpd_cv, digits), rmse = signif(t$rmse, 4))
  } else {
    shown <- cbind(shown, elpd_waic = round(t$elpd_waic, digits),
                   p_waic = round(t$p_waic, digits), waic = round(t$waic, digits))
  }
  shown$near_best <- ifelse(t$near_best, "yes", "no")
  print(shown, row.names = FALSE)
  rule <- if (cv) "the fewest within one standard error of the best" else
    "the fewest within max(1 SE, 4) of the best"
  cli::cat_line(sprintf("Recommended: %d term%s (%s).", x$chosen,
                        if (x$chosen == 1) "" else "s", rule))
  if (length(x$extended)) {
    cli::cat_line(sprintf("The best of the numbers first compared was the largest; %s added.",
                          paste(x$extended, "terms", collapse = ", ")))
  }
  top <- max(t$n_terms)
  if (t$n_terms[1] == top) {
    cli::cat_line(if (isTRUE(top >= x$largest)) {
      sprintf("The best fit has the most terms the trial allows (%d).", top)
    } else "The best fit has the most terms compared: compare more terms to be sure.")
  }
  invisible(x)
}
