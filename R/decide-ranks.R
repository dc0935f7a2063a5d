#' Posterior distribution of the ranks of the genotypes
#'
#' The posterior probability of every rank for every genotype, by its mean over all
#' environments of the trial or by its cell mean in one environment, with the expected
#' rank and a central credible interval of the rank. Rank 1 is the best. Equal values in
#' a draw (possible only for degenerate draws) share their ranks equally, so every row
#' and every column of the probability matrix adds up to one.
#'
#' A genotype's rank is only as certain as its data: the result gives the number of
#' environments each genotype was tested in (or whether it was tested in the one
#' environment asked for), and the plot shows it next to the genotype's name.
#'
#' @param fit A fit from [fit_ammi()] or [fit_stability()].
#' @param environment `NULL` (the default) ranks the genotype means over all
#'   environments; the name of one environment ranks the cell means there.
#' @param increase `TRUE` (the default) when larger responses are better.
#' @param probs Level of the credible interval of the rank (default 0.9).
#' @return An object of class `korvane_ranks`: a list with
#'   * `probability`: a genotype x rank matrix of posterior probabilities;
#'   * `ranks`: one row per genotype, in the fit's order: `genotype`, `mean`
#'     (posterior mean of the ranked quantity), `expected_rank`, `rank_lower`,
#'     `rank_upper`, `prob_first` and `n_tested` (environments with plots; 0 or 1
#'     within one environment);
#'   * `environment`, `n_environments`, `increase`, `probs`, `response`, `model`,
#'     `n_draws`.
#'
#'   It has [print()], [plot()] and [as.data.frame()] methods.
#' @seealso [prob_superior()], [plot.korvane_ranks()]
#' @examples
#' trial <- simulate_trial(6, 8, n_replicates = 2, seed = 1)
#' fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 1,
#'                 chains = 2, iter = 300, warmup = 150, seed = 1, progress = FALSE)
#' ranks <- rank_probabilities(fit)
#' ranks
#' rank_probabilities(fit, environment = "E3")$ranks
#' @export
rank_probabilities <- function(fit, environment = NULL, increase = TRUE, probs = 0.9) {
  check_fit(fit)
  note_unconverged(fit)
  check_flag(increase, "increase")
  check_levels(probs, single = TRUE)
  tested <- tested_cells(fit)
  if (is.null(environment)) {
    draws <- genotype_mean_draws(fit)
    n_seen <- rowSums(tested)
  } else {
    environment <- check_environment(environment, fit$data$environments)
    j <- match(environment, fit$data$environments)
    draws <- label_dims(cell_draws(fit, (j - 1L) * nrow(tested) + seq_len(nrow(tested))),
                        rownames(tested))
    n_seen <- as.integer(tested[, environment])
  }
  ranked <- draw_ranks(if (increase) -draws else draws)
  ends <- level_quantiles(probs)
  quant <- function(p) apply(ranked$average, 2, stats::quantile, probs = p, type = 1,
                             names = FALSE)
  ranks <- data.frame(genotype = colnames(draws), mean = colMeans(draws),
                      expected_rank = colMeans(ranked$average),
                      rank_lower = quant(ends[[1L]]), rank_upper = quant(ends[[2L]]),
                      prob_first = ranked$probability[, 1L], n_tested = unname(n_seen),
                      row.names = NULL, stringsAsFactors = FALSE)
  new_korvane_ranks(ranked$probability, ranks, environment, ncol(tested), increase, probs,
                    fit$data$response, fit$model, nrow(draws))
}

# Ranks of the columns of every draw (rank 1 = smallest): the average rank of each
# genotype in each draw, and the genotype x rank matrix of the share of draws that put
# each genotype at each rank, equal values spreading over the ranks they share.
draw_ranks <- function(x) {
  n_s <- nrow(x)
  n_i <- ncol(x)
  low <- matrixStats::rowRanks(x, ties.method = "min")
  high <- matrixStats::rowRanks(x, ties.method = "max")
  dim(low) <- dim(high) <- c(n_s, n_i)
  genotype <- rep(seq_len(n_i), each = n_s)
  untied <- as.vector(low == high)
  counts <- tabulate((as.vector(low)[untied] - 1L) * n_i + genotype[untied], n_i * n_i)
  probability <- matrix(counts, n_i, n_i)
  for (k in which(!untied)) {
    places <- as.vector(low)[k]:as.vector(high)[k]
    probability[genotype[k], places] <- probability[genotype[k], places] + 1 / length(places)
  }
  dimnames(probability) <- list(colnames(x), seq_len(n_i))
  list(probability = probability / n_s, average = (low + high) / 2)
}

new_korvane_ranks <- function(probability, ranks, environment, n_environments, increase,
                              probs, response, model, n_draws) {
  validate_korvane_ranks(structure(
    list(probability = probability, ranks = ranks, environment = environment,
         n_environments = n_environments, increase = increase, probs = probs,
         response = response, model = model, n_draws = n_draws),
    class = "korvane_ranks"
  ))
}

validate_korvane_ranks <- function(x) {
  p <- x$probability
  n_i <- nrow(x$ranks)
  problems <- c(
    if (!is.matrix(p) || nrow(p) != ncol(p) || nrow(p) != n_i || anyNA(p) ||
        any(p < -1e-12 | p > 1 + 1e-12))
      "`probability` must be a square genotype x rank matrix of probabilities",
    if (is.matrix(p) && (any(abs(rowSums(p) - 1) > 1e-8) || any(abs(colSums(p) - 1) > 1e-8)))
      "every row and column of `probability` must add up to 1",
    if (!is.data.frame(x$ranks) ||
        !all(c("genotype", "expected_rank", "rank_lower", "rank_upper", "n_tested")
             %in% names(x$ranks)))
      "`ranks` needs columns genotype, expected_rank, rank_lower, rank_upper and n_tested",
    if (!is_level(x$probs)) "`probs` must be one interval level in (0, 1)"
  )
  check_valid(x, "korvane_ranks", problems)
}

#' @export
print.korvane_ranks <- function(x, digits = 2, n = 20, ...) {
  where <- if (is.null(x$environment)) "genotype means over all environments" else
    sprintf("cell means in %s", x$environment)
  cli::cat_line(sprintf("Posterior ranks of the %s (%s model, %d draws; rank 1 = %s)",
                        where, x$model, x$n_draws, if (x$increase) "highest" else "lowest"))
  r <- x$ranks[order(x$ranks$expected_rank), , drop = FALSE]
  shown <- data.frame(genotype = r$genotype, mean = signif(r$mean, digits + 3),
                      expected_rank = round(r$expected_rank, 1),
                      interval = sprintf("%g-%g", r$rank_lower, r$rank_upper),
                      prob_first = round(r$prob_first, digits))
  shown$tested <- if (is.null(x$environment)) sprintf("%d/%d", r$n_tested, x$n_environments) else
    ifelse(r$n_tested > 0, "yes", "no")
  print(utils::head(shown, n), row.names = FALSE)
  if (nrow(shown) > n) cli::cat_line(sprintf("... %d more genotypes", nrow(shown) - n))
  cli::cat_line()
  cli::cat_line(sprintf("interval: %g%% credible interval of the rank; tested: %s", 100 * x$probs,
                        if (is.null(x$environment)) "environments with plots" else
                          "grown there"))
  invisible(x)
}
