#' A section of an HTML report
#'
#' @param title The section's heading (shown as it is written).
#' @param text Paragraphs of text (Markdown), a character vector. Labels from the data
#'   are best put in through [md_escape()], so that they show as written.
#' @param output Printed output to show as it is, a character vector of lines (for
#'   example from [utils::capture.output()]). Tables read better as `tables`.
#' @param tables A named list of data frames, shown under their names as HTML tables
#'   whose rows sort by a click on a column's heading.
#' @param pictures Paths of image files (PNG) to show. Names, where given, are shown
#'   under each picture: one sentence on how to read it (Markdown).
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
  if (!is.character(text) || !is.character(output) || anyNA(text) || anyNA(output)) {
    cli::cli_abort("{.arg text} and {.arg output} must be character vectors without \\
                    missing values.")
  }
  if (!is.list(tables) || is.data.frame(tables) ||
      (length(tables) && (is.null(names(tables)) || any(!nzchar(names(tables))))) ||
      !all(vapply(tables, is.data.frame, logical(1)))) {
    cli::cli_abort("{.arg tables} must be a named list of data frames.")
  }
  check_pictures(pictures)
  structure(list(title = title, text = text, output = output, tables = tables,
                 pictures = stats::setNames(normalizePath(pictures), names(pictures))),
            class = "korvane_report_section")
}

check_pictures <- function(pictures, call = parent.frame()) {
  if (!is.character(pictures) || anyNA(pictures)) {
    cli::cli_abort(c("{.arg pictures} must be a character vector of image file paths.",
                     "x" = "You supplied {shown_value(pictures)}."), call = call)
  }
  missing <- pictures[!file.exists(pictures)]
  if (length(missing)) {
    cli::cli_abort(c("{.arg pictures} must name existing image files.",
                     "x" = "Not found: {.file {missing}}."), call = call)
  }
}

#' Render sections of text, tables and pictures into one HTML page
#'
#' Knits the package's report template (`system.file("report", "report.Rmd", package =
#' "korvane")`) with the sections given, into a single self-contained HTML file: the
#' pictures are embedded, so the file can be sent on its own. Tables are HTML tables
#' whose rows sort by a click on a column's heading; long tables show their first
#' `max_rows` rows. The title, section headings and table cells are shown as written
#' (escaped); control characters are removed from them, with a warning.
#'
#' Given a fit instead of sections, the report is a document for the breeder: the
#' decision first (the genotypes most likely among the best, with their probabilities,
#' and where each wins), then the tables and pictures behind it, each picture with a
#' sentence on how to read it, and last the technical part (how the fit was made, its
#' convergence, the posterior summary). A fit that kept only some groups of draws
#' (`keep`) gets the sections those draws allow and a last section naming the tables
#' left out and the groups they need.
#'
#' The page is rendered in a temporary folder and only the finished HTML file is moved
#' to `file`: nothing else next to it (such as a folder `<name>_files`) is touched, and a
#' failed rendering leaves an earlier file of that name as it was.
#'
#' Needs the rmarkdown package and pandoc.
#'
#' @param sections A list of [report_section()]s, in order, or a fit from [fit_ammi()]
#'   or [fit_stability()].
#' @param file The HTML file to write; `.html` is added when it has no `.html` or
#'   `.htm` extension.
#' @param title The report's title.
#' @param max_rows The most rows a table shows (default 200).
#' @param intensity,increase For a fit: as for [prob_superior()], the selected fraction
#'   (default 0.2) and whether larger responses are better (default `TRUE`).
#' @return The path of the HTML file written, invisibly.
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
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    cli::cli_abort("{.arg file} must be the name of the HTML file to write.")
  }
  if (!is.character(title) || length(title) != 1L || is.na(title)) {
    cli::cli_abort("{.arg title} must be one string.")
  }
  check_count(max_rows, "max_rows")
  if (!requireNamespace("rmarkdown", quietly = TRUE) || !rmarkdown::pandoc_available()) {
    cli::cli_abort(c("Rendering the report needs the {.pkg rmarkdown} package and pandoc.",
                     "i" = "Install them (Debian: {.code r-cran-rmarkdown pandoc})."))
  }
  target <- html_file(file)
  if (dir.exists(target)) {
    cli::cli_abort(c("{.arg file} names a folder: {.file {target}}.",
                     "i" = "Give the name of the HTML file to write."))
  }
  if (inherits(sections, "korvane_fit")) {
    pictures <- tempfile("korvane-pictures")
    dir.create(pictures)
    on.exit(unlink(pictures, recursive = TRUE), add = TRUE)
    sections <- fit_sections(sections, intensity, increase, pictures)
  }
  if (!is.list(sections) || !all(vapply(sections, inherits, logical(1), "korvane_report_section"))) {
    cli::cli_abort("{.arg sections} must be a list of {.fn report_section} results.")
  }
  clean <- clean_sections(title, sections)
  page <- knit_report(clean$sections, clean$title, max_rows)
  on.exit(unlink(dirname(page), recursive = TRUE), add = TRUE)
  stage <- stage_files(dirname(target), "file")
  on.exit(drop_stage(stage), add = TRUE)
  staged <- stage_file(stage, basename(target), function(to) file.copy(page, to), "file")
  commit_stage(stage, staged, "file")
  invisible(target)
}

# `file` with the extension the page gets.
html_file <- function(file) {
  if (grepl("[.]html?$", file, ignore.case = TRUE)) file else paste0(file, ".html")
}

# Knit the template in a folder of its own (the installed copy may be read-only, and the
# renderer creates and removes a `_files` folder beside its output); returns the page's
# path in that folder. The title and sections are passed as data, never pasted into the
# template: the title as a metadata string of pandoc's, which pandoc escapes (and as the
# page's title, escaped here, which a title such as "true" would otherwise not set).
knit_report <- function(sections, title, max_rows) {
  work <- tempfile("korvane-report")
  dir.create(work)
  template <- file.path(work, "report.Rmd")
  file.copy(system.file("report", "report.Rmd", package = "korvane", mustWork = TRUE), template)
  env <- new.env(parent = environment(knit_report))
  env$sections <- sections
  rmarkdown::render(template, output_file = "report.html", output_dir = work,
                    intermediates_dir = work, knit_root_dir = work, envir = env, quiet = TRUE,
                    params = list(max_rows = max_rows),
                    output_options = list(pandoc_args = c(
                      "--metadata", paste0("title=", title),
                      "--variable", paste0("pagetitle=", html_escape(title)))))
}

# The title and sections with no control characters in their headings, table names and
# cells.
clean_sections <- function(title, sections, call = parent.frame()) {
  cleaner <- label_cleaner()
  title <- cleaner$text(title)
  sections <- lapply(sections, function(section) {
    section$title <- cleaner$text(section$title)
    section$tables <- stats::setNames(lapply(section$tables, cleaner$table),
                                      cleaner$text(names(section$tables)))
    section
  })
  cleaner$warn(call)
  list(title = title, sections = sections)
}
