# The report of a fit, as a breeder reads it: the decision first (the genotypes most
# likely among the best and where each wins), then the tables and pictures behind it,
# and last how the fit was made and how well its chains converged. Each part of the
# results is made once, by made_parts() (shared with export_results()); the parts whose
# draws the fit did not keep are named in a closing section.

fit_sections <- function(fit, intensity, increase, dir) {
  parts <- made_parts(fit, intensity, increase)
  made <- Filter(function(part) length(part$made) > 0L, parts)
  results <- lapply(made, function(part) attr(part$made, "result"))
  names(results) <- vapply(made, `[[`, character(1), "key")
  pictures <- fit_pictures(fit, results, dir)
  keys <- vapply(made, `[[`, character(1), "key")
  details <- Filter(function(part) part$key %in% detail_order,
                    made[order(match(keys, detail_order))])
  c(list(decision_section(fit, results, pictures)),
    lapply(details, function(part) {
      tables <- file_tables(part$made)
      names(tables) <- table_title(names(tables))
      report_section(part$title, tables = tables,
                     pictures = pictures[[part$key]] %||% character(0))
    }),
    list(technical_section(fit, pictures)),
    not_included_section(parts))
}

# The sections after the decision, the tables a breeder reads first at the top; the
# posterior summary goes to the technical section.
detail_order <- c("superiority", "winners", "ranks", "stability", "means", "cells")

table_titles <- c(
  superiority = "Probability of being among the best, across environments",
  superiority_within = "Probability of being among the best, within each environment",
  winners = "Most probable winner of each environment",
  win_probabilities = "Probability of winning, by environment",
  mega_environments = "Mega-environment of each environment",
  mega_environment_groups = "Mega-environments",
  ranks = "Posterior ranks of the genotype means",
  rank_probabilities = "Probability of each rank",
  stability_waasb = "WAASB stability index",
  stability_asv = "AMMI stability value (ASV)",
  stability_aec = "Distance from the average-environment axis",
  test_environments = "Test environments: discriminating power and representativeness",
  stability = "Slopes and deviation variances",
  genotype_means = "Genotype means",
  environment_means = "Environment means",
  cell_means = "Cell means (genotype x environment)")

table_title <- function(names) ifelse(names %in% names(table_titles), table_titles[names], names)

# The decision: who is most likely among the best, and where each wins.
decision_section <- function(fit, results, pictures) {
  sup <- results$superiority
  won <- results$winners
  if (is.null(sup) && is.null(won)) {
    return(report_section("Decision", text = paste(
      "The decision needs the cell means, whose draws this fit did not keep;",
      "the last section names what is missing.")))
  }
  report_section("Decision",
                 text = c(if (!is.null(sup)) superior_text(sup, fit),
                          if (!is.null(won)) winners_text(won$mega)),
                 tables = c(if (!is.null(sup)) list(
                   "Genotypes by their probability of being among the best" =
                     decision_table(sup)),
                            if (!is.null(won)) list("Where each wins" = where_table(won$mega))),
                 pictures = pictures$decision %||% character(0))
}

superior_text <- function(sup, fit) {
  o <- sup$overall[order(-sup$overall$prob, -sup$overall$mean), ]
  top <- utils::head(o, max(3L, sup$n_best))
  likely <- paste(sprintf("**%s** (%.2f)", md_escape(top$genotype), top$prob), collapse = ", ")
  direction <- if (sup$increase) "larger" else "smaller"
  out <- c(sprintf(paste("The question: which of the %d genotypes are among the best %d by",
                         "their mean %s over all environments (%s is better)?"),
                   nrow(o), sup$n_best, md_escape(sup$response), direction),
           sprintf("Most likely among the best %d: %s (posterior probabilities).",
                   sup$n_best, likely))
  if (!is.null(o$prob_stability)) {
    s <- utils::head(o[order(-o$prob_stability), ], max(3L, sup$n_best))
    out <- c(out, sprintf(paste("Most likely among the %d most stable (smallest deviation",
                                "variance): %s."), sup$n_best,
                          paste(sprintf("**%s** (%.2f)", md_escape(s$genotype),
                                        s$prob_stability), collapse = ", ")))
  }
  out
}

winners_text <- function(mega) {
  g <- mega$groups
  where <- vapply(seq_len(nrow(g)), function(k) {
    envs <- g$environments[[k]]
    named <- if (length(envs) <= 6L) sprintf(": %s", paste(md_escape(envs), collapse = ", "))
    sprintf("**%s** in %d environment%s%s (probability %.2f that it wins in all of them)",
            md_escape(g$winner[k]), g$n_environments[k], if (g$n_environments[k] == 1L) "" else "s",
            named %||% "", g$prob_all[k])
  }, character(1))
  c(sprintf("Where each wins: the most probable winner of each environment, grouped: %s.",
            paste(where, collapse = "; ")),
    "A small probability of winning everywhere means the group is held together loosely.")
}

decision_table <- function(sup) {
  o <- sup$overall[order(-sup$overall$prob, -sup$overall$mean), ]
  out <- data.frame(genotype = o$genotype, prob = o$prob, mean = o$mean, env_n = o$env_n,
                    n_tested = o$n_tested, stringsAsFactors = FALSE)
  names(out) <- c("genotype", sprintf("P(among the best %d)", sup$n_best), "posterior mean",
                  "environments where P > 0.5", "environments tested")
  if (!is.null(o$prob_stability)) {
    out[[sprintf("P(among the %d most stable)", sup$n_best)]] <- o$prob_stability
  }
  out
}

where_table <- function(mega) {
  g <- mega$groups
  data.frame("mega-environment" = g$mega_environment, winner = g$winner,
             "P(wins in all)" = g$prob_all, environments = g$n_environments,
             "which" = vapply(g$environments, paste, character(1), collapse = ", "),
             check.names = FALSE, stringsAsFactors = FALSE)
}

# How the fit was made and how well it converged, with the posterior summary of its main
# parameters.
technical_section <- function(fit, pictures) {
  kept <- length(fit$draws[[1L]]$mu)
  table <- if (kept > 0L) summary_table(fit)
  notes <- fit_notes(fit, table)
  report_section("Technical details",
                 text = c(paste(
                   "How the fit was made, and whether its chains converged: an R-hat near 1",
                   "(at most 1.01) and effective sample sizes of some hundreds say that the",
                   "chains agree and that the posterior summaries are precise."),
                          if (length(notes)) paste0("* ", md_escape(notes), collapse = "\n")),
                 tables = c(list("The fit" = fit_facts(fit)),
                            if (!is.null(table)) list(
                              "Posterior summary of the main parameters" = table)),
                 pictures = pictures$technical %||% character(0))
}

fit_facts <- function(fit) {
  b <- trial_balance(fit$data)
  run <- describe_auto(fit)
  data.frame(item = c("model", "data", "cells", "draws", "sampler",
                      if (length(run)) "run length"),
             value = c(model_title(fit),
                       sprintf("%s by %s and %s: %d genotypes, %d environments, %d plots",
                               fit$data$response, fit$data$genotype, fit$data$environment,
                               b$n_genotypes, b$n_environments, b$n_plots),
                       sprintf("%d of %d observed, at most %d plots per cell",
                               b$observed_cells, b$n_cells, max(fit$data$cell_n)),
                       sprintf("%d chains x %d kept (%d iterations, %d warm-up, thin %d, seed %s)",
                               fit$chains, length(fit$draws[[1L]]$mu), fit$iter, fit$warmup,
                               fit$thin, format(fit$seed)),
                       fit_engine(fit)$label,
                       if (length(run)) {
                         trimws(sub("^Run length: ", "", paste(run, collapse = " ")))
                       }),
             stringsAsFactors = FALSE)
}

not_included_section <- function(parts) {
  skipped <- skipped_tables(parts)
  if (length(skipped) == 0L) return(list())
  list(report_section("Not included", text = c(
    "The fit did not keep the draws these tables need:",
    paste0("* ", skipped_lines(skipped), collapse = "\n"),
    "Refit with `keep` including those groups to include them.")))
}
