#' Stability indices of the genotypes, draw by draw
#'
#' AMMI stability indices computed in every posterior draw from the term sizes and the
#' genotype scores, so that each comes with its posterior uncertainty, and the
#' probability of each genotype being among the most stable. Smaller is more stable.
#' With the scaled genotype scores \eqn{s_{ik} = \sqrt{\lambda_k}\,\alpha_{ik}} of
#' the Q fitted terms (the IPCA scores of a classical AMMI analysis):
#'
#' * `"waasb"`: the weighted average of absolute scores of Olivoto et al. (2019),
#'   \eqn{\sum_k |s_{ik}| \, EP_k / \sum_k EP_k}, each term weighted by the share of the
#'   interaction it explains, \eqn{EP_k \propto \lambda_k^2}. Olivoto et al. take the
#'   shares of the whole interaction sum of squares; the sum in the denominator runs
#'   over the same terms as the numerator, so that total cancels and the index depends
#'   on the fitted terms alone.
#' * `"asv"`: the AMMI stability value of Purchase et al. (2000),
#'   \eqn{\sqrt{(SS_1 / SS_2 \cdot s_{i1})^2 + s_{i2}^2}}, where \eqn{SS_1 / SS_2 =
#'   \lambda_1^2 / \lambda_2^2} is the ratio of the sums of squares of the first two
#'   terms. It needs two terms.
#' * `"aec"`: for GGE fits, whose terms carry the genotype main effects, the distance
#'   of each genotype from the average-environment axis of Yan (2001) in the
#'   genotype-focused scaling (genotype scores \eqn{\lambda_k \alpha_{ik}}, environment
#'   scores \eqn{\gamma_{jk}}), over all fitted terms. Its performance coordinate is the
#'   projection on that axis, which orders the genotypes as their means do.
#'
#' The mean-against-stability view (`plot()` of the result, or `plot(fit, type =
#' "mean_stability")`) places each genotype by its performance and its index. In every
#' draw it also falls in one of four quadrants, split at that draw's averages over the
#' genotypes: better or worse than average, more or less stable than average; the
#' result gives the posterior probability of each quadrant.
#'
#' @param fit A fit from [fit_ammi()]: an AMMI fit for `"waasb"` and `"asv"`, a GGE fit
#'   for `"aec"`.
#' @param index The index: `"waasb"` (the default for AMMI fits), `"asv"` or `"aec"`
#'   (the default, and the only choice, for GGE fits).
#' @param intensity Fraction of the genotypes counted as "the most stable", in (0, 1];
#'   by default 0.2.
#' @param increase `TRUE` (the default) when larger responses are better; sets which
#'   quadrants count as better.
#' @param probs Level of the credible intervals of the index and the performance
#'   (default 0.9).
#' @return An object of class `korvane_stability_index`: a list with `table`, one row
#'   per genotype: `genotype`, `mean`, `q5`, `q95` (posterior mean and the quantiles
#'   that bound its central interval, named by their level: `q5` and `q95` for the
#'   default 90%), `prob_stable` (probability of being among the `n_best` most
#'   stable), `performance`, `performance_q5`, `performance_q95` (the genotype mean, or
#'   for `"aec"` the projection on the average-environment axis),
#'   `prob_better_stable`, `prob_better_unstable`, `prob_worse_stable`,
#'   `prob_worse_unstable` (the quadrant probabilities) and `n_tested` (environments with
#'   plots); and `index`, `n_best`, `intensity`, `increase`, `probs`, `response`,
#'   `model`, `n_draws`. It has [print()], [plot()] and [as.data.frame()] methods.
#' @references
#' Olivoto, T., Lucio, A. D. C., da Silva, J. A. G., Marchioro, V. S., de Souza, V. Q.
#' and Jost, E. (2019). Mean performance and stability in multi-environment trials I:
#' combining features of AMMI and BLUP techniques. *Agronomy Journal* 111, 2949-2960.
#'
#' Purchase, J. L., Hatting, H. and van Deventer, C. S. (2000). Genotype x environment
#' interaction of winter wheat (*Triticum aestivum* L.) in South Africa: II. Stability
#' analysis of yield performance. *South African Journal of Plant and Soil* 17, 101-107.
#'
#' Yan, W. (2001). GGEbiplot: a Windows application for graphical analysis of
#' multienvironment trial data and other types of two-way data. *Agronomy Journal* 93,
#' 1111-1118.
#' @seealso [plot.korvane_stability_index()], [prob_superior()]
#' @examples
#' trial <- simulate_trial(6, 8, n_replicates = 2, seed = 1)
#' fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 2,
#'                 chains = 2, iter = 300, warmup = 150, seed = 1, progress = FALSE)
#' stability_index(fit)
#' stability_index(fit, index = "asv")$table
#' @export
stability_index <- function(fit, index = NULL, intensity = 0.2, increase = TRUE,
                            probs = 0.9) {
  check_fit(fit, "ammi")
  note_unconverged(fit)
  index <- check_index(index, fit)
  check_number(intensity, "intensity", 0, 1, open = "min",
               hint = "For example 0.2 counts the most stable fifth of the genotypes.")
  check_flag(increase, "increase")
  check_levels(probs, single = TRUE)
  info <- index_table[index_table$index == index, ]
  if ((fit$n_terms %||% 0L) < info$min_terms) {
    cli::cli_abort(c("Index {.val {index}} needs a fit with at least {info$min_terms} \
                      multiplicative term{?s}; the fit has {fit$n_terms}.",
                     "i" = "Refit with {.code n_terms = {info$min_terms}} or more."))
  }
  genotypes <- fit$data$genotypes
  n_best <- max(1L, as.integer(ceiling(round(intensity * length(genotypes), 8))))
  # the interaction indices rank performance by the genotype means, formed from every cell
  needed <- c("terms", "scores", if (info$kind == "interaction") law_groups(fit, "means"))
  require_kept(fit, needed, needs = sprintf("Index \"%s\"", index))
  terms <- term_draws(fit)
  draws <- switch(info$kind,
                  interaction = list(index = interaction_index(terms, index),
                                     performance = genotype_mean_draws(fit)),
                  axis = average_axis_draws(terms))
  colnames(draws$index) <- colnames(draws$performance) <- genotypes
  table <- cbind(
    data.frame(genotype = genotypes, stringsAsFactors = FALSE),
    draw_quantiles(draws$index, "", probs),
    prob_stable = unname(prob_among_best(draws$index, n_best, increase = FALSE)),
    draw_quantiles(draws$performance, "performance", probs),
    quadrant_probs(draws$performance, draws$index, increase),
    n_tested = unname(n_tested(fit))
  )
  new_korvane_stability_index(table, index, n_best, intensity, increase, probs,
                              fit$data$response, fit$model, nrow(draws$index))
}

# The indices, what they read and how many terms they need. `effects` is the fit
# property they belong to: interaction indices need genotype main effects outside the
# terms (AMMI), the average-environment axis needs them inside (GGE).
index_table <- utils::read.table(header = TRUE, stringsAsFactors = FALSE, text = "
index  kind         effects  min_terms  label
waasb  interaction  TRUE     1          'WAASB (weighted average of absolute scores)'
asv    interaction  TRUE     2          'ASV (AMMI stability value)'
aec    axis         FALSE    1          'distance from the average-environment axis'
")

check_index <- function(index, fit, call = parent.frame()) {
  effects <- isTRUE(model_info(fit$model)$genotype_effects)
  allowed <- index_table$index[index_table$effects == effects]
  if (is.null(index)) return(allowed[1L])
  check_choice(index, index_table$index, "index", call = call)
  if (!index %in% allowed) {
    cli::cli_abort(c("Index {.val {index}} does not apply to {model_info(fit$model)$label} fits.",
                     "i" = "Use {.or {.val {allowed}}}, or refit with \\
                            {.code model = \"{if (effects) 'gge' else 'ammi'}\"}."),
                   call = call)
  }
  index
}

# Per-draw WAASB or ASV of every genotype from the scaled scores of the fitted terms.
interaction_index <- function(terms, index) {
  lambda <- terms$lambda
  dims <- dim(terms$alpha)
  score <- function(k) term_slice(terms$alpha, k) * sqrt(lambda[, k])
  if (index == "asv") {
    ratio <- lambda[, 1L]^2 / lambda[, 2L]^2
    return(sqrt((ratio * score(1L))^2 + score(2L)^2))
  }
  weight <- lambda^2 / rowSums(lambda^2)
  out <- matrix(0, dims[1L], dims[2L])
  for (k in seq_len(dims[3L])) out <- out + abs(score(k)) * weight[, k]
  out
}

# The draws x genotypes (or environments) matrix of term k of a scores array.
term_slice <- function(scores, k) {
  matrix(scores[, , k], dim(scores)[1L], dim(scores)[2L])
}

# Per-draw coordinates of the genotypes on the average-environment axis (genotype-
# focused scaling): the projection on the direction of the average environment's scores,
# and the distance from that axis.
average_axis_draws <- function(terms) {
  dims <- dim(terms$alpha)
  n_s <- dims[1L]
  average <- matrix(colMeans(aperm(terms$gamma, c(2L, 1L, 3L))), n_s, dims[3L])
  direction <- average / sqrt(rowSums(average^2))
  along <- matrix(0, n_s, dims[2L])
  squared <- matrix(0, n_s, dims[2L])
  for (k in seq_len(dims[3L])) {
    g <- term_slice(terms$alpha, k) * terms$lambda[, k]
    along <- along + g * direction[, k]
    squared <- squared + g^2
  }
  list(index = sqrt(pmax(squared - along^2, 0)), performance = along)
}

# Posterior mean and the quantiles that bound the central interval of level `probs` of
# every column, named mean, q5, q95 (for 0.9) or, with a prefix, prefix, prefix_q5,
# prefix_q95.
draw_quantiles <- function(draws, prefix, probs = 0.9) {
  ends <- level_quantiles(probs)
  out <- data.frame(colMeans(draws),
                    apply(draws, 2, stats::quantile, probs = ends[[1L]], names = FALSE),
                    apply(draws, 2, stats::quantile, probs = ends[[2L]], names = FALSE),
                    row.names = NULL)
  names(out) <- interval_columns(prefix, probs)
  out
}

# The names of the mean and interval columns draw_quantiles() makes.
interval_columns <- function(prefix, probs) {
  ends <- names(level_quantiles(probs))
  if (nzchar(prefix)) paste0(prefix, c("", paste0("_", ends))) else c("mean", ends)
}

# Draw by draw, each genotype's quadrant: better or worse than the average performance
# of the genotypes in that draw, and below (stable) or above that draw's average index.
quadrant_probs <- function(performance, index, increase) {
  better <- if (increase) performance > rowMeans(performance) else
    performance < rowMeans(performance)
  stable <- index < rowMeans(index)
  data.frame(prob_better_stable = colMeans(better & stable),
             prob_better_unstable = colMeans(better & !stable),
             prob_worse_stable = colMeans(!better & stable),
             prob_worse_unstable = colMeans(!better & !stable), row.names = NULL)
}

new_korvane_stability_index <- function(table, index, n_best, intensity, increase, probs,
                                        response, model, n_draws) {
  validate_korvane_stability_index(structure(
    list(table = table, index = index, n_best = n_best, intensity = intensity,
         increase = increase, probs = probs, response = response, model = model,
         n_draws = n_draws),
    class = "korvane_stability_index"
  ))
}

validate_korvane_stability_index <- function(x) {
  t <- x$table
  quad <- c("prob_better_stable", "prob_better_unstable", "prob_worse_stable",
            "prob_worse_unstable")
  if (!is_level(x$probs)) {
    cli::cli_abort(c("Invalid {.cls korvane_stability_index} object.",
                     "x" = "`probs` must be one interval level in (0, 1)"))
  }
  ends <- interval_columns("", x$probs)[2:3]
  need <- c("genotype", "mean", ends, "prob_stable", interval_columns("performance", x$probs),
            quad, "n_tested")
  problems <- c(
    if (!is.data.frame(t) || !all(need %in% names(t)))
      sprintf("`table` needs columns %s", paste(need, collapse = ", ")),
    if (is.data.frame(t) && all(need %in% names(t)) &&
        (any(t$mean < 0 | t[[ends[1]]] > t[[ends[2]]]) ||
         any(abs(rowSums(t[quad]) - 1) > 1e-8)))
      "`table` holds negative indices, crossed quantiles or quadrants that do not add up to 1",
    if (!isTRUE(x$index %in% index_table$index)) "`index` is not a known index"
  )
  check_valid(x, "korvane_stability_index", problems)
}

#' @export
print.korvane_stability_index <- function(x, digits = 3, n = 20, ...) {
  label <- index_table$label[index_table$index == x$index]
  cli::cat_line(sprintf("Stability by %s; %s model, %d draws; smaller is more stable", label,
                        x$model, x$n_draws))
  t <- x$table[order(x$table$mean), , drop = FALSE]
  ends <- interval_columns("", x$probs)[2:3]
  shown <- data.frame(genotype = t$genotype, index = signif(t$mean, digits),
                      signif(t[ends], digits),
                      prob_stable = round(t$prob_stable, 2),
                      performance = signif(t$performance, digits + 2),
                      prob_better_stable = round(t$prob_better_stable, 2),
                      tested = t$n_tested)
  print(utils::head(shown, n), row.names = FALSE)
  if (nrow(shown) > n) cli::cat_line(sprintf("... %d more genotypes", nrow(shown) - n))
  cli::cat_line()
  cli::cat_line(sprintf("prob_stable: P(among the %d most stable)", x$n_best))
  cli::cat_line("prob_better_stable: P(better than average and more stable than average)")
  invisible(x)
}
