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
#' Labels are written as the fit holds them, with two exceptions that keep the files
#' safe to open: control characters are removed (with a warning), and in the CSV files
#' a text cell that begins with `=`, `+`, `-` or `@` gets a leading single quote
#' (`'=A1`), so that a spreadsheet program shows it as text instead of running it as a
#' formula. The workbook stores text as text and needs no quote. In
#' `mega_environment_groups` the environments of a group are written as one text of
#' quoted names (`"E1", "E2"`).
#'
#' A fit that kept only some groups of draws (`keep` of [fit_ammi()] or
#' [fit_stability()]) gets the tables those draws allow, with a message naming the tables
#' left out and the groups they need; a fit that kept no group and allows nothing beyond
#' the summary is an error.
#'
#' @param fit A fit from [fit_ammi()] or [fit_stability()].
#' @param path The folder to write to; created if it does not exist. Files of the same
#'   names are replaced, all of them or none: the files are written to a temporary folder
#'   inside `path` and moved into place only once every one is written, so a failed
#'   export leaves the folder as it was. Nothing else in the folder is touched.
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
  note_unconverged(fit)
  check_folder_arg(path, "path")
  check_flag(xlsx, "xlsx")
  if (xlsx && !requireNamespace("openxlsx", quietly = TRUE)) {
    cli::cli_abort(c("Writing the workbook needs the {.pkg openxlsx} package.",
                     "i" = "Install it (Debian: {.code r-cran-openxlsx}), or set \\
                            {.code xlsx = FALSE} for the CSV files alone."))
  }
  tables <- result_tables(fit, intensity, increase)
  skipped <- attr(tables, "skipped")
  if (length(skipped)) {
    lines <- skipped_lines(skipped)
    cli::cli_inform(c("Some tables were not written: the fit did not keep the draws they need.",
                      stats::setNames(lines, rep("*", length(lines))),
                      "i" = "Refit with {.arg keep} including those groups to write them."))
  }
  tables <- clean_tables(tables)
  stage <- stage_files(path, "path")
  on.exit(drop_stage(stage), add = TRUE)
  staged <- vapply(names(tables), function(name) {
    stage_file(stage, paste0(name, ".csv"), function(file) {
      utils::write.csv(formula_safe(tables[[name]]), file, row.names = FALSE)
    }, "path")
  }, character(1))
  if (xlsx) {
    staged <- c(staged, workbook = stage_file(stage, "korvane_results.xlsx", function(file) {
      openxlsx::write.xlsx(tables, file, overwrite = TRUE)
    }, "path"))
  }
  invisible(stats::setNames(commit_stage(stage, staged, "path"), names(staged)))
}

check_folder_arg <- function(path, arg, call = parent.frame()) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path)) {
    cli::cli_abort("{.arg {arg}} must be the name of a folder.", call = call)
  }
  if (file.exists(path) && !dir.exists(path)) {
    cli::cli_abort(c("{.arg {arg}} names a file, not a folder: {.file {path}}.",
                     "i" = "Give the folder the tables should go to."), call = call)
  }
  invisible(path)
}

# The tables as files hold them: a list column (the members of a group) as one text of
# quoted names, which no label can make ambiguous.
file_tables <- function(tables) {
  lapply(tables, function(table) {
    table[] <- lapply(table, function(col) {
      if (!is.list(col)) return(col)
      vapply(col, function(x) paste(encodeString(as.character(x), quote = "\""),
                                    collapse = ", "), character(1))
    })
    table
  })
}

# Every table of a fit, named as its file and sheet (at most 31 characters), that the
# draws it kept allow; the attribute "skipped" maps the tables left out to the groups
# they need.
result_tables <- function(fit, intensity, increase) {
  parts <- made_parts(fit, intensity, increase)
  structure(file_tables(unlist(lapply(parts, `[[`, "made"), recursive = FALSE)),
            skipped = skipped_tables(parts))
}

# Each part of the results made from the draws the fit kept. A part whose draws were not
# kept is left empty with the groups it needs (`missing`); when no part beyond the summary
# can be made from a fit that kept no group, the first of those errors stands.
made_parts <- function(fit, intensity, increase) {
  first_error <- NULL
  parts <- lapply(result_parts(fit, intensity, increase), function(part) {
    made <- tryCatch(part$make(), korvane_error_not_kept = function(e) e)
    if (!inherits(made, "korvane_error_not_kept")) return(c(part, list(made = made)))
    first_error <<- first_error %||% made
    c(part, list(made = list(), missing = list(made$missing)))
  })
  if (sum(lengths(lapply(parts, `[[`, "made")) > 0L) <= 1L && length(fit$keep) == 0L &&
      !is.null(first_error)) {
    stop(first_error)
  }
  parts
}

skipped_tables <- function(parts) {
  out <- list()
  for (part in parts) if (length(part$missing)) out[part$tables] <- part$missing
  out
}

# The parts of the results, in the order of the files: the tables each makes, and how.
# A part's tables carry the result they come from (attribute "result"), for the report's
# decision and pictures.
result_parts <- function(fit, intensity, increase) {
  part <- function(key, title, tables, make) {
    list(key = key, title = title, tables = tables, make = make)
  }
  tested <- tested_cells(fit)
  list(
    part("summary", "Posterior summary", "summary",
         function() list(summary = summary_table(fit))),
    part("means", "Genotype and environment means", c("genotype_means", "environment_means"),
         function() list(
           genotype_means = mean_table(genotype_mean_draws(fit), "genotype",
                                       rowSums(tested), "n_environments"),
           environment_means = mean_table(environment_mean_draws(fit), "environment",
                                          colSums(tested), "n_genotypes"))),
    part("cells", "Cell means", "cell_means", function() list(cell_means = cell_table(fit))),
    part("superiority", "Probability of superior performance",
         c("superiority", "superiority_within"), function() {
           sup <- prob_superior(fit, intensity = intensity, increase = increase)
           structure(list(superiority = sup$overall,
                          superiority_within = long_table(sup$within, "prob", sup$tested)),
                     result = sup)
         }),
    part("ranks", "Ranks", c("ranks", "rank_probabilities"), function() {
      ranks <- rank_probabilities(fit, increase = increase)
      structure(list(ranks = ranks$ranks,
                     rank_probabilities = wide_table(ranks$probability, "genotype", "rank_")),
                result = ranks)
    }),
    part("winners", "Which won where and mega-environments",
         c("winners", "win_probabilities", "mega_environments", "mega_environment_groups"),
         function() {
           won <- which_won_where(fit, increase = increase)
           mega <- mega_environments(won)
           structure(list(winners = won$winner,
                          win_probabilities = wide_table(won$probability, "genotype", ""),
                          mega_environments = mega$environments,
                          mega_environment_groups = mega$groups),
                     result = list(won = won, mega = mega))
         }),
    part("stability", "Stability", stability_table_names(fit),
         function() stability_tables(fit, intensity, increase)))
}

# The tables left out of a fit's results, one line per group of draws they need.
skipped_lines <- function(skipped) {
  needs <- vapply(skipped, function(g) paste0('"', g, '"', collapse = " and "), character(1))
  vapply(unique(needs), function(n) {
    sprintf("%s (they need the %s draws)", paste(names(needs)[needs == n], collapse = ", "), n)
  }, character(1), USE.NAMES = FALSE)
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

# The stability tables of a fit's family, and their names.
stability_tables <- function(fit, intensity, increase) UseMethod("stability_tables")
stability_table_names <- function(fit) UseMethod("stability_table_names")

usable_indices <- function(fit) {
  effects <- isTRUE(model_info(fit$model)$genotype_effects)
  index_table$index[index_table$effects == effects &
                      index_table$min_terms <= (fit$n_terms %||% 0L)]
}

#' @exportS3Method
stability_table_names.korvane_ammi <- function(fit) {
  usable <- usable_indices(fit)
  effects <- isTRUE(model_info(fit$model)$genotype_effects)
  c(sprintf("stability_%s", usable), if (!effects && length(usable)) "test_environments")
}

#' @exportS3Method
stability_table_names.korvane_stability <- function(fit) "stability"

#' @exportS3Method
stability_tables.korvane_ammi <- function(fit, intensity, increase) {
  usable <- usable_indices(fit)
  indices <- lapply(usable, function(index) {
    stability_index(fit, index = index, intensity = intensity, increase = increase)
  })
  out <- stats::setNames(lapply(indices, `[[`, "table"), sprintf("stability_%s", usable))
  if ("test_environments" %in% stability_table_names(fit)) {
    out$test_environments <- environment_evaluation(fit)
  }
  structure(out, result = indices)
}

#' @exportS3Method
stability_tables.korvane_stability <- function(fit, intensity, increase) {
  draws <- stability_draws(fit)
  slope <- draw_quantiles(draws$slope, "slope")
  sd2 <- draw_quantiles(draws$sd2, "sd2")
  list(stability = data.frame(genotype = fit$data$genotypes, slope, sd2,
                              stringsAsFactors = FALSE))
}
