#' Mega-environments: environments that share their winner
#'
#' Groups the environments of a trial by their most probable winner (see
#' [which_won_where()]): the posterior counterpart of the mega-environments that a GGE
#' biplot's sectors suggest (Yan et al. 2000). Each environment comes with the posterior
#' probability that its winner is its group's winner, and each group with the
#' probability that its winner wins in all of its environments at once and that a single
#' genotype (whichever) does, both counted draw by draw.
#'
#' A group held together by small probabilities is no mega-environment the data
#' support: read the probabilities before the grouping.
#'
#' @param fit A fit from [fit_ammi()] or [fit_stability()], or a result of
#'   [which_won_where()].
#' @param increase `TRUE` (the default) when larger responses are better, `FALSE` when
#'   smaller ones are; not used when `fit` is already a [which_won_where()] result.
#' @return An object of class `korvane_mega`: a list with
#'   * `environments`: one row per environment, in the fit's order: `environment`,
#'     `mega_environment` (`"ME1"`, `"ME2"`, ..., the largest group first), `winner`
#'     (the group's winner), `prob` (posterior probability that the environment's
#'     winner is the group's winner) and `tested` (whether the winner was grown there);
#'   * `groups`: one row per group: `mega_environment`, `winner`, `n_environments`,
#'     `environments` (their names, comma-separated), `prob_all` (probability that the
#'     group's winner wins in every one of them) and `prob_same` (probability that one
#'     genotype wins in every one of them);
#'   * `increase`, `response`, `model`, `n_draws`.
#'
#'   It has [print()] and [plot()] methods.
#' @inherit which_won_where references
#' @seealso [which_won_where()], [plot.korvane_mega()]
#' @examples
#' trial <- simulate_trial(6, 8, n_replicates = 2, seed = 1)
#' fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 2,
#'                 chains = 2, iter = 300, warmup = 150, seed = 1, progress = FALSE)
#' mega <- mega_environments(fit)
#' mega
#' mega$environments
#' @export
mega_environments <- function(fit, increase = TRUE) {
  won <- if (inherits(fit, "korvane_winners")) validate_korvane_winners(fit) else
    which_won_where(fit, increase = increase)
  w <- won$winner
  sizes <- table(factor(w$winner, unique(w$winner)))
  winners <- names(sizes)[order(-sizes, seq_along(sizes))]
  group <- sprintf("ME%d", match(w$winner, winners))
  environments <- data.frame(environment = w$environment, mega_environment = group,
                             winner = w$winner, prob = w$prob, tested = w$tested,
                             row.names = NULL, stringsAsFactors = FALSE)
  genotypes <- rownames(won$probability)
  groups <- do.call(rbind, lapply(seq_along(winners), function(g) {
    cols <- which(group == sprintf("ME%d", g))
    draws <- won$winner_draws[, cols, drop = FALSE]
    data.frame(mega_environment = sprintf("ME%d", g), winner = winners[g],
               n_environments = length(cols),
               environments = paste(w$environment[cols], collapse = ", "),
               prob_all = mean(rowSums(draws == match(winners[g], genotypes)) == length(cols)),
               prob_same = mean(rowSums(draws == draws[, 1L]) == length(cols)),
               stringsAsFactors = FALSE)
  }))
  new_korvane_mega(environments, groups, won)
}

new_korvane_mega <- function(environments, groups, won) {
  validate_korvane_mega(structure(
    list(environments = environments, groups = groups, increase = won$increase,
         response = won$response, model = won$model, n_draws = won$n_draws),
    class = "korvane_mega"
  ))
}

validate_korvane_mega <- function(x) {
  e <- x$environments
  g <- x$groups
  is_prob <- function(p) is.numeric(p) && !anyNA(p) && all(p >= -1e-12 & p <= 1 + 1e-12)
  problems <- c(
    if (!is.data.frame(e) || !all(c("environment", "mega_environment", "winner", "prob")
                                  %in% names(e)) || !is_prob(e$prob))
      "`environments` needs columns environment, mega_environment, winner and prob",
    if (!is.data.frame(g) || !setequal(g$mega_environment, e$mega_environment) ||
        sum(g$n_environments) != nrow(e))
      "`groups` must hold every mega-environment once, with its number of environments",
    if (is.data.frame(g) && (!is_prob(g$prob_all) || any(g$prob_all > g$prob_same + 1e-12)))
      "`groups` holds probabilities out of order or outside [0, 1]"
  )
  check_valid(x, "korvane_mega", problems)
}

#' @export
print.korvane_mega <- function(x, digits = 2, ...) {
  cli::cat_line(sprintf("Mega-environments by most probable winner (%s model, %d draws)",
                        x$model, x$n_draws))
  g <- x$groups
  shown <- data.frame(group = g$mega_environment, winner = g$winner,
                      n_env = g$n_environments, prob_all = round(g$prob_all, digits),
                      prob_same = round(g$prob_same, digits), environments = g$environments)
  print(shown, row.names = FALSE, right = FALSE)
  cli::cat_line()
  cli::cat_line("prob_all: P(the group's winner wins in every environment of the group)")
  cli::cat_line("prob_same: P(one genotype, whichever, wins in all of them)")
  cli::cat_line("Per environment, P(its winner is the group's): see $environments")
  invisible(x)
}
