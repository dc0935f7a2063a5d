#' A section of an HTML report
#'
#' @param title The section's heading.
#' @param text Paragraphs of text (Markdown), a character vector.
#' @param output Printed output to show as it is, a character vector of lines (for
#'   example from [utils::capture.output()]).
#' @param tables A named list of data frames, shown under their names.
#' @param pictures Paths of image files (PNG) to show.
#' @return A list of class `korvane_report_section`.
#' @seealso [render_report()]
#' @examples
#' report_section("Genotype means", text = "Posterior means.",
#'                tables = list(means = data.frame(genotype = "G1", mean = 5)))
#' @export
report_section <- function(title, text = character(0), output = character(0),
                           tables = list(), pictures = character(0)) {
  if (!is.character(title) || length(title) != 1L || is.na(title)) {
    cli::cli_abort("{.arg title} must be one string.")
  }
  if (!is.character(text) || !is.character(output)) {
    cli::cli_abort("{.arg text} and {.arg output} must be character vectors.")
  }
  if (!is.list(tables) || (length(tables) && (is.null(names(tables)) || any(!nzchar(names(tables))))) ||
      !all(vapply(tables, is.data.frame, logical(1)))) {
    cli::cli_abort("{.arg tables} must be a named list of data frames.")
  }
  if (!is.character(pictures) || !all(file.exists(pictures))) {
    missing <- pictures[!file.exists(pictures)]
    cli::cli_abort(c("{.arg pictures} must name existing image files.",
                     "x" = "Not found: {.file {missing}}."))
  }
  structure(list(title = title, text = text, output = output, tables = tables,
                 pictures = normalizePath(pictures)),
            class = "korvane_report_section")
}

#' Render sections of text, tables and pictures into one HTML page
#'
#' Knits the package's report template (`system.file("report", "report.Rmd", package =
#' "korvane")`) with the sections given, into a single self-contained HTML file: the
#' pictures are embedded, so the file can be sent on its own. Long tables show their
#' first `max_rows` rows.
#'
#' Given a fit instead of sections, the report shows how it was fitted and the tables of
#' [export_results()], one section per decision. A fit that kept only some groups of
#' draws (`keep`) gets the sections those draws allow and a last section naming the
#' tables left out and the groups they need.
#'
#' Needs the rmarkdown package and pandoc.
#'
#' @param sections A list of [report_section()]s, in order, or a fit from [fit_ammi()]
#'   or [fit_stability()].
#' @param file The HTML file to write.
#' @param title The report's title.
#' @param max_rows The most rows a table shows (default 200).
#' @param intensity,increase For a fit: as for [prob_superior()], the selected fraction
#'   (default 0.2) and whether larger responses are better (default `TRUE`).
#' @return The path of the HTML file, invisibly.
#' @seealso [export_results()]
#' @examples
#' if (requireNamespace("rmarkdown", quietly = TRUE) && rmarkdown::pandoc_available()) {
#'   file <- tempfile(fileext = ".html")
#'   render_report(list(report_section("Means", tables = list(
#'     means = data.frame(genotype = c("G1", "G2"), mean = c(5.1, 4.7))))), file)
#' }
#' @export
render_report <- function(sections, file, title = "korvane report", max_rows = 200,
                          intensity = 0.2, increase = TRUE) {
  if (inherits(sections, "korvane_fit")) {
    sections <- fit_sections(sections, intensity, increase)
  }
  if (!is.list(sections) || !all(vapply(sections, inherits, logical(1), "korvane_report_section"))) {
    cli::cli_abort("{.arg sections} must be a list of {.fn report_section} results.")
  }
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    cli::cli_abort("{.arg file} must be the name of the HTML file to write.")
  }
  check_count(max_rows, "max_rows")
  if (!requireNamespace("rmarkdown", quietly = TRUE) || !rmarkdown::pandoc_available()) {
    cli::cli_abort(c("Rendering the report needs the {.pkg rmarkdown} package and pandoc.",
                     "i" = "Install them (Debian: {.code r-cran-rmarkdown pandoc})."))
  }
  # The template is knitted in a folder of its own: the installed copy may be read-only.
  work <- tempfile("korvane-report")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  template <- file.path(work, "report.Rmd")
  file.copy(system.file("report", "report.Rmd", package = "korvane", mustWork = TRUE), template)
  dir.create(dirname(file), recursive = TRUE, showWarnings = FALSE)
  target <- file.path(normalizePath(dirname(file)), basename(file))
  env <- new.env(parent = globalenv())
  env$sections <- sections
  rmarkdown::render(template, output_file = target, intermediates_dir = work,
                    knit_root_dir = work, envir = env, quiet = TRUE,
                    params = list(title = title, max_rows = max_rows))
  invisible(target)
}

# The sections of a fit's report: how it was fitted, one section per part of its results
# that the kept draws allow, and a last one naming the tables left out.
fit_sections <- function(fit, intensity, increase) {
  parts <- made_parts(fit, intensity, increase)
  made <- Filter(function(part) length(part$made) > 0L, parts)
  sections <- c(list(report_section("Fit", output = utils::capture.output(print(fit)))),
                lapply(made, function(part) report_section(part$title, tables = part$made)))
  skipped <- skipped_tables(parts)
  if (length(skipped) == 0L) return(sections)
  c(sections, list(report_section("Not included", text = c(
    "The fit did not keep the draws these tables need:",
    paste0("* ", skipped_lines(skipped), collapse = "\n"),
    "Refit with `keep` including those groups to include them."))))
}
