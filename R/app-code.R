# The R code that reproduces an analysis made in the app: reading the data, the fit with
# the columns, options and seed chosen, and the views and tables of the results pages.

# `source` is the data's origin (see app_source_call()), `choices` from app_choices(),
# `views` a list with `intensity` and `increase` as set on the results pages, `n_terms` the
# fit's number of terms (known once the terms are chosen).
app_code <- function(source, choices, views, n_terms = choices$n_terms) {
  fit_lines <- vapply(app_fit_steps(choices), function(step) {
    app_deparse(step$call, step$name)
  }, character(1))
  c("library(korvane)",
    "# future::plan(future::multisession) runs the chains in parallel: same draws, less time",
    "",
    app_deparse(app_source_call(source), "trial"),
    "",
    fit_lines,
    "summary(fit)",
    "",
    app_view_code(choices, views, n_terms),
    "",
    "# every table as CSV and a workbook, and the HTML report",
    sprintf("export_results(fit, \"korvane-tables\", intensity = %s, increase = %s)",
            format(views$intensity), views$increase),
    sprintf("render_report(fit, \"korvane-report.html\", intensity = %s, increase = %s)",
            format(views$intensity), views$increase))
}

app_view_code <- function(choices, views, n_terms) {
  inc <- sprintf("increase = %s", views$increase)
  types <- app_view_types(choices$model, n_terms)
  c(vapply(unlist(types[c("biplot", "stability")]), app_plot_code, ""),
    sprintf("won <- which_won_where(fit, %s)", inc),
    "plot(won)",
    "mega <- mega_environments(won)",
    "plot(mega)",
    sprintf("superior <- prob_superior(fit, intensity = %s, %s)", format(views$intensity), inc),
    "plot(superior)",
    app_rank_code(views$increase),
    "plot(ranks)",
    "# any genotype in any environment, tested or not",
    "cells <- fitted(fit)",
    "pairs <- expand.grid(rownames(cells), colnames(cells), stringsAsFactors = FALSE)",
    sprintf("names(pairs) <- c(%s, %s)", deparse(choices$genotype), deparse(choices$environment)),
    app_predict_code("prediction", 0.9))
}

# `name <- call` as code; a call of a function with arguments has them on lines of at most
# 90 characters, each argument whole (a string with a comma in it is never broken).
app_deparse <- function(call, name) {
  head <- paste(name, "<- ")
  one_line <- function(x) paste(deparse(x, width.cutoff = 500L), collapse = " ")
  fun <- if (is.call(call)) call[[1L]]
  named <- is.name(fun) || (is.call(fun) && identical(fun[[1L]], as.name("::")))
  if (!named || length(call) < 2L || !grepl("^[A-Za-z]", one_line(fun)) ||
      identical(fun, as.name("::"))) {
    return(paste0(head, one_line(call)))
  }
  args <- as.list(call)[-1L]
  keys <- names(args) %||% rep("", length(args))
  pieces <- paste0(ifelse(nzchar(keys), paste0(keys, " = "), ""),
                   vapply(args, one_line, character(1)))
  app_wrap(paste0(head, one_line(fun), "("), pieces)
}

# The pieces after `opening`, separated by commas, a new line (indented under the first
# argument) before a piece that would pass 90 characters, and a closing parenthesis.
app_wrap <- function(opening, pieces, width = 90L) {
  indent <- strrep(" ", nchar(opening))
  lines <- paste0(opening, pieces[1L])
  for (piece in pieces[-1L]) {
    last <- length(lines)
    if (nchar(lines[last]) + nchar(piece) + 3L <= width) {
      lines[last] <- paste0(lines[last], ", ", piece)
    } else {
      lines[last] <- paste0(lines[last], ",")
      lines <- c(lines, paste0(indent, piece))
    }
  }
  lines[length(lines)] <- paste0(lines[length(lines)], ")")
  paste(lines, collapse = "\n")
}
