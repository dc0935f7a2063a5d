#' Write every table of a fit to CSV files and one workbook
#'
#' Collects the tables a breeder reads from a fit, each with its posterior uncertainty,
#' and writes each as a CSV file and all of them as the sheets of one `.xlsx` workbook
#' (`korvane_results.xlsx`) in the folder `path`:
#'
#' * `summary`: the posterior summary and convergence diagnostics of the main parameters
#'   (as [summary.korvane_fit()]);
#' * `genotype_means`, `environment_means`: posterior mean, standard deviation, 5% and
#'   95% quantiles, and the number of environments (genotypes) with plots;
#' * `cell_means`: the same for every genotype-by-environment cell, with its number of
#'   plots (cells without plots are predicted by the model);
#' * `superiority`, `superiority_within`: [prob_superior()] across environments and
#'   within each;
#' * `ranks`, `rank_probabilities`: [rank_probabilities()]: expected ranks, and the
#'   genotype x rank matrix;
#' * `winners`, `win_probabilities`, `mega_environments`, `mega_environment_groups`:
#'   [which_won_where()] and [mega_environments()];
#' * the stability tables of the fit's family: `stability_waasb` and `stability_asv`
#'   ([stability_index()]) for AMMI fits with enough terms; `stability_aec` and
#'   `test_environments` (discriminating power and representativeness) for GGE fits;
#'   `stability` (slopes and deviation variances) for stability fits.
#'
#' @param fit A fit from [fit_ammi()] or [fit_stability()].
#' @param path The folder to write to; created if it does not exist. Files of the same
#'   names are overwritten.
#' @param intensity,increase As for [prob_superior()]: the selected fraction (default
#'   0.2) and whether larger responses are better (default `TRUE`).
#' @param xlsx Also write the workbook (default `TRUE`); needs the openxlsx package.
#' @return Invisibly, the paths of the files written, named by table (the workbook as
#'   `workbook`).
#' @seealso [render_report()]
#' @examples
#' trial <- simulate_trial(6, 8, n_replicates = 2, seed = 1)
#' fit <- fit_ammi(trial, "yield", "genotype", "environment", n_terms = 2,
#'                 chains = 2, iter = 300, warmup = 150, seed = 1, progress = FALSE)
#' out <- file.path(tempdir(), "korvane-export")
#' files <- export_results(fit, out, xlsx = requireNamespace("openxlsx", quietly = TRUE))
#' basename(files)
#' head(read.csv(files[["genotype_means"]]))
#' @export
export_results <- function(fit, path, intensity = 0.2, increase = TRUE, xlsx = TRUE) {
  check_fit(fit)
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path)) {
    cli::cli_abort("{.arg path} must be the name of a folder.")
  }
  if (file.exists(path) && !dir.exists(path)) {
    cli::cli_abort(c("{.arg path} names a file, not a folder: {.file {path}}.",
                     "i" = "Give the folder the tables should go to."))
  }
  check_flag(xlsx, "xlsx")
  if (xlsx && !requireNamespace("openxlsx", quietly = TRUE)) {
    cli::cli_abort(c("Writing the workbook needs the {.pkg openxlsx} package.",
                     "i" = "Install it (Debian: {.code r-cran-openxlsx}), or set \\
                            {.code xlsx = FALSE} for the CSV files alone."))
  }
  tables <- result_tables(fit, intensity, increase)
  dir.create(path, recursive = TRUE, showWarnings = FALSE)
  files <- vapply(names(tables), function(name) {
    file <- file.path(path, paste0(name, ".csv"))
    utils::write.csv(tables[[name]], file, row.names = FALSE)
    file
  }, character(1))
  if (xlsx) {
    book <- file.path(path, "korvane_results.xlsx")
    openxlsx::write.xlsx(tables, book, overwrite = TRUE)
    files <- c(files, workbook = book)
  }
  invisible(files)
}

# Every table of a fit, named as its file and sheet (at most 31 characters).
result_tables <- function(fit, intensity, increase) {
  sup <- prob_superior(fit, intensity = intensity, increase = increase)
  ranks <- rank_probabilities(fit, increase = increase)
  won <- which_won_where(fit, increase = increase)
  mega <- mega_environments(won)
  c(list(summary = summary_table(fit),
         genotype_means = mean_table(genotype_mean_draws(fit), "genotype",
                                     rowSums(tested_cells(fit)), "n_environments"),
         environment_means = mean_table(environment_mean_draws(fit), "environment",
                                        colSums(tested_cells(fit)), "n_genotypes"),
         cell_means = cell_table(fit),
         superiority = sup$overall,
         superiority_within = long_table(sup$within, "prob", sup$tested),
         ranks = ranks$ranks,
         rank_probabilities = wide_table(ranks$probability, "genotype", "rank_"),
         winners = won$winner,
         win_probabilities = wide_table(won$probability, "genotype", ""),
         mega_environments = mega$environments,
         mega_environment_groups = mega$groups),
    stability_tables(fit, intensity, increase))
}

# The posterior package's summary with its formatting classes dropped, as plain columns.
summary_table <- function(fit) {
  table <- summarise_quietly(main_draws(fit))
  as.data.frame(lapply(table, function(col) if (is.numeric(col)) as.numeric(col) else col),
                stringsAsFactors = FALSE)
}

mean_table <- function(draws, key, counts, count_name) {
  s <- draw_quantiles(draws, "")
  out <- data.frame(label = colnames(draws), mean = s$mean, sd = apply(draws, 2, stats::sd),
                    q5 = s$q5, q95 = s$q95, count = unname(counts), stringsAsFactors = FALSE)
  names(out)[c(1L, 6L)] <- c(key, count_name)
  out
}

cell_table <- function(fit) {
  lab <- fit_labels(fit)
  # a block of cells at a time (a large table has millions)
  s <- do.call(rbind, lapply(cell_blocks(fit, seq_along(fit$data$cell_n)), function(cells) {
    flat <- cell_draws(fit, cells)
    cbind(draw_quantiles(flat, ""), sd = apply(flat, 2, stats::sd))
  }))
  data.frame(genotype = rep(lab$genotypes, length(lab$environments)),
             environment = rep(lab$environments, each = length(lab$genotypes)),
             mean = s$mean, sd = s$sd, q5 = s$q5, q95 = s$q95,
             n_plots = as.vector(fit$data$cell_n), stringsAsFactors = FALSE)
}

long_table <- function(m, value, tested) {
  out <- data.frame(genotype = rep(rownames(m), ncol(m)),
                    environment = rep(colnames(m), each = nrow(m)), value = as.vector(m),
                    tested = as.vector(tested), stringsAsFactors = FALSE)
  names(out)[3L] <- value
  out
}

wide_table <- function(m, key, prefix) {
  out <- data.frame(rownames(m), unname(m), stringsAsFactors = FALSE)
  names(out) <- c(key, paste0(prefix, colnames(m)))
  out
}

# The stability tables of a fit's family.
stability_tables <- function(fit, intensity, increase) UseMethod("stability_tables")

#' @exportS3Method
stability_tables.korvane_ammi <- function(fit, intensity, increase) {
  effects <- isTRUE(model_info(fit$model)$genotype_effects)
  usable <- index_table[index_table$effects == effects &
                          index_table$min_terms <= (fit$n_terms %||% 0L), ]
  out <- lapply(usable$index, function(index) {
    stability_index(fit, index = index, intensity = intensity, increase = increase)$table
  })
  names(out) <- paste0("stability_", usable$index)
  if (!effects && nrow(usable)) out$test_environments <- environment_evaluation(fit)
  out
}

#' @exportS3Method
stability_tables.korvane_stability <- function(fit, intensity, increase) {
  draws <- stability_draws(fit)
  slope <- draw_quantiles(draws$slope, "slope")
  sd2 <- draw_quantiles(draws$sd2, "sd2")
  list(stability = data.frame(genotype = fit$data$genotypes, slope, sd2,
                              stringsAsFactors = FALSE))
}
