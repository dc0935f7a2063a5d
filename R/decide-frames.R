#' Decision results as data frames
#'
#' Each decision result as one tidy table, in the fit's order of genotypes and
#' environments:
#'
#' * [prob_superior()]: one row per genotype, the columns of its `overall` table:
#'   `genotype`, `mean`, `prob`, `env_prob`, `env_n`, `n_tested`, and for models with a
#'   deviation variance per genotype `sd2`, `prob_stability`, `prob_joint`.
#' * [which_won_where()]: one row per genotype and environment (the genotypes of the
#'   first environment, then of the second, ...): `environment`, `genotype`, `prob` (the
#'   posterior probability of the best cell mean there), `winner` (whether the genotype
#'   is the environment's most probable winner) and `tested` (whether it was grown
#'   there).
#' * [mega_environments()]: one row per environment: `environment`, `mega_environment`,
#'   `winner`, `prob`, `tested`, and the group's `n_environments`, `prob_all` and
#'   `prob_same`.
#' * [rank_probabilities()]: one row per genotype: `genotype`, `environment` (the one
#'   ranked in, `NA` for the means over all environments), `mean`, `expected_rank`,
#'   `rank_lower`, `rank_upper`, `prob_first`, `n_tested`. The probability of every rank
#'   is the result's `probability` matrix.
#' * [stability_index()]: one row per genotype: `genotype`, `index` (its name), then the
#'   columns of its `table` but `genotype`.
#' * [compare_terms()]: one row per number of terms, in increasing order: the columns of
#'   its `table` and `chosen` (whether it is the recommended number).
#' * [cv_check()]: one row per unit (`"cells"` or `"plots"`) and interval level: `unit`,
#'   `level`, `n`, `coverage` and `se`, the binomial standard error at the nominal level.
#'
#' @param x A result of one of the functions above.
#' @param row.names,optional Not used; there for the generic's signature.
#' @param ... Not used.
#' @return A data frame.
#' @examples
#' trial <- simulate_trial(6, 8, n_replicates = 2, seed = 1)
#' fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 2,
#'                 chains = 2, iter = 200, warmup = 100, seed = 1)
#' head(as.data.frame(which_won_where(fit)))
#' as.data.frame(rank_probabilities(fit))
#' @name as.data.frame.korvane_superior
NULL

#' @rdname as.data.frame.korvane_superior
#' @export
as.data.frame.korvane_superior <- function(x, row.names = NULL, optional = FALSE, ...) {
  tidy_frame(validate_korvane_superior(x)$overall)
}

#' @rdname as.data.frame.korvane_superior
#' @export
as.data.frame.korvane_winners <- function(x, row.names = NULL, optional = FALSE, ...) {
  p <- validate_korvane_winners(x)$probability
  genotype <- rep(rownames(p), ncol(p))
  environment <- rep(colnames(p), each = nrow(p))
  tidy_frame(data.frame(environment = environment, genotype = genotype, prob = as.vector(p),
                        winner = genotype == x$winner$winner[match(environment,
                                                                   x$winner$environment)],
                        tested = as.vector(x$tested), stringsAsFactors = FALSE))
}

#' @rdname as.data.frame.korvane_superior
#' @export
as.data.frame.korvane_mega <- function(x, row.names = NULL, optional = FALSE, ...) {
  e <- validate_korvane_mega(x)$environments
  g <- x$groups[match(e$mega_environment, x$groups$mega_environment),
                c("n_environments", "prob_all", "prob_same")]
  tidy_frame(cbind(e, g))
}

#' @rdname as.data.frame.korvane_superior
#' @export
as.data.frame.korvane_ranks <- function(x, row.names = NULL, optional = FALSE, ...) {
  r <- validate_korvane_ranks(x)$ranks
  tidy_frame(cbind(r["genotype"], environment = x$environment %||% NA_character_,
                   r[names(r) != "genotype"], stringsAsFactors = FALSE))
}

#' @rdname as.data.frame.korvane_superior
#' @export
as.data.frame.korvane_stability_index <- function(x, row.names = NULL, optional = FALSE,
                                                  ...) {
  t <- validate_korvane_stability_index(x)$table
  tidy_frame(cbind(t["genotype"], index = x$index, t[names(t) != "genotype"],
                   stringsAsFactors = FALSE))
}

#' @rdname as.data.frame.korvane_superior
#' @export
as.data.frame.korvane_term_comparison <- function(x, row.names = NULL, optional = FALSE,
                                                  ...) {
  t <- validate_term_comparison(x)$table
  t <- t[order(t$n_terms), , drop = FALSE]
  t$chosen <- t$n_terms == x$chosen
  tidy_frame(t)
}

#' @rdname as.data.frame.korvane_superior
#' @export
as.data.frame.korvane_cv_check <- function(x, row.names = NULL, optional = FALSE, ...) {
  tidy_frame(validate_cv_check(x)$coverage)
}

tidy_frame <- function(x) {
  rownames(x) <- NULL
  x
}
