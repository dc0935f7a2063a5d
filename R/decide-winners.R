#' Which genotype won where
#'
#' For every environment of the trial, the posterior probability that each genotype has
#' the best cell mean there: the posterior version of the "which won where" reading of a
#' GGE biplot (Yan et al. 2000), computed from the full model's cell means, so it holds
#' for AMMI, GGE and stability fits alike and also for cells the trial did not test
#' (predicted from the model).
#'
#' In every posterior draw the genotype with the best cell mean wins; the probability is
#' the share of draws it wins. Equal cell means (possible only for degenerate draws)
#' share the win equally, so every column adds up to one and no genotype gains from the
#' order of the labels.
#'
#' @param fit A fit from [fit_ammi()] or [fit_stability()].
#' @param increase `TRUE` (the default) when larger responses are better, `FALSE` when
#'   smaller ones are.
#' @return An object of class `korvane_winners`: a list with
#'   * `probability`: a genotype x environment matrix of posterior probabilities of
#'     winning (columns sum to 1);
#'   * `winner`: a data frame with one row per environment: `environment`, `winner`
#'     (the most probable winner), `prob` (its probability), `second`, `prob_second`
#'     (the runner-up) and `tested` (whether the winner was grown there);
#'   * `winner_draws`: a draws x environments matrix of the index of the winner of
#'     each draw (the first of equal cell means);
#'   * `tested`: the genotype x environment matrix of cells with plots;
#'   * `increase`, `response`, `model`, `n_draws`.
#'
#'   It has [print()] and [plot()] methods; [mega_environments()] groups its
#'   environments.
#' @references Yan, W., Hunt, L. A., Sheng, Q. and Szlavnics, Z. (2000). Cultivar
#'   evaluation and mega-environment investigation based on the GGE biplot. *Crop
#'   Science* 40, 597-605.
#' @seealso [mega_environments()], [plot.korvane_winners()]
#' @examples
#' trial <- simulate_trial(6, 8, n_replicates = 2, seed = 1)
#' fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 2,
#'                 chains = 2, iter = 300, warmup = 150, seed = 1, progress = FALSE)
#' won <- which_won_where(fit)
#' won
#' colSums(won$probability)
#' @export
which_won_where <- function(fit, increase = TRUE) {
  check_fit(fit)
  note_unconverged(fit)
  check_flag(increase, "increase")
  lab <- fit_labels(fit)
  sign <- if (increase) 1 else -1
  # each environment's shares summed a block of draws at a time: together they would be
  # draws x cells
  per_env <- per_environment(fit, function(cells) {
    w <- win_share(sign * cells)
    list(wins = colSums(w$share), first = w$first)
  })
  n_s <- n_draws(fit)
  probability <- vapply(per_env, function(blocks) {
    Reduce(`+`, lapply(blocks, `[[`, "wins")) / n_s
  }, numeric(length(lab$genotypes)))
  probability <- matrix(probability, length(lab$genotypes),
                        dimnames = list(lab$genotypes, lab$environments))
  winner_draws <- vapply(per_env, function(blocks) {
    unlist(lapply(blocks, `[[`, "first"))
  }, integer(n_s))
  winner_draws <- matrix(winner_draws, n_draws(fit), dimnames = list(NULL, lab$environments))
  new_korvane_winners(probability, winner_draws, tested_cells(fit), increase,
                      fit$data$response, fit$model)
}

# Shares of the win of each draw (rows) among the genotypes (columns): 1 for the best,
# split equally among equal bests; and the index of the first best of each draw.
win_share <- function(x) {
  first <- max.col(x, ties.method = "first")
  best <- x[cbind(seq_len(nrow(x)), first)]
  won <- x == best
  list(share = won / rowSums(won), first = as.integer(first))
}

new_korvane_winners <- function(probability, winner_draws, tested, increase, response,
                                model) {
  validate_korvane_winners(structure(
    list(probability = probability, winner = winner_table(probability, tested),
         winner_draws = winner_draws, tested = tested, increase = increase,
         response = response, model = model, n_draws = nrow(winner_draws)),
    class = "korvane_winners"
  ))
}

# The most probable winner of each environment and its runner-up; ties in probability
# go to the genotype listed first.
winner_table <- function(probability, tested) {
  genotypes <- rownames(probability)
  one <- function(j) {
    ord <- order(-probability[, j], seq_along(genotypes))
    c(ord[1L], if (length(ord) > 1L) ord[2L] else NA_integer_)
  }
  top <- vapply(seq_len(ncol(probability)), one, integer(2))
  env <- seq_len(ncol(probability))
  data.frame(environment = colnames(probability), winner = genotypes[top[1L, ]],
             prob = probability[cbind(top[1L, ], env)], second = genotypes[top[2L, ]],
             prob_second = probability[cbind(top[2L, ], env)],
             tested = tested[cbind(top[1L, ], env)], row.names = NULL,
             stringsAsFactors = FALSE)
}

validate_korvane_winners <- function(x) {
  p <- x$probability
  problems <- c(
    if (!is.matrix(p) || anyNA(p) || any(p < -1e-12 | p > 1 + 1e-12))
      "`probability` must be a genotype x environment matrix of probabilities",
    if (is.matrix(p) && any(abs(colSums(p) - 1) > 1e-8))
      "every column of `probability` must add up to 1",
    if (!identical(dim(x$tested), dim(p)) || !is.logical(x$tested))
      "`tested` must be a logical matrix the shape of `probability`",
    if (!is.matrix(x$winner_draws) || ncol(x$winner_draws) != ncol(p))
      "`winner_draws` must have one column per environment",
    if (!is.data.frame(x$winner) || nrow(x$winner) != ncol(p))
      "`winner` must have one row per environment"
  )
  check_valid(x, "korvane_winners", problems)
}

#' @export
print.korvane_winners <- function(x, digits = 2, ...) {
  cli::cat_line(sprintf("Which won where (%s model, %d draws): the genotype with the %s %s",
                        x$model, x$n_draws, if (x$increase) "highest" else "lowest",
                        x$response %||% "response"))
  w <- x$winner
  shown <- data.frame(environment = w$environment, winner = w$winner,
                      prob = round(w$prob, digits), second = w$second,
                      prob_second = round(w$prob_second, digits),
                      tested = ifelse(w$tested, "yes", "no"))
  print(shown, row.names = FALSE)
  cli::cat_line()
  cli::cat_line("prob: posterior probability that the winner has the best cell mean there")
  if (!all(w$tested)) {
    cli::cat_line("tested = no: the winner was not grown there; its cell is predicted")
  }
  invisible(x)
}
