# The body of a report page, written as Markdown with HTML tables by the report
# template's one chunk. Everything that comes from the data (labels, titles, table
# names) is escaped here, so that it shows as the text it is: a genotype named
# "<script>" is shown, not run, and one named "*A*" is not set in italics.

report_body <- function(sections, max_rows) {
  for (section in sections) show_section(section, max_rows)
}

show_section <- function(section, max_rows) {
  cat("\n\n## ", md_escape(section$title), "\n\n", sep = "")
  for (paragraph in section$text) cat(paragraph, "\n\n", sep = "")
  if (length(section$output)) {
    cat("\n\n```\n", paste(section$output, collapse = "\n"), "\n```\n\n", sep = "")
  }
  for (name in names(section$tables)) show_table(name, section$tables[[name]], max_rows)
  captions <- names(section$pictures) %||% rep("", length(section$pictures))
  for (k in seq_along(section$pictures)) {
    cat("\n\n![", captions[[k]], "](", section$pictures[[k]], ")\n\n", sep = "")
  }
}

# A table as HTML whose headings sort its rows; long tables show their first rows.
show_table <- function(name, table, max_rows) {
  cat("\n\n**", md_escape(name), "**\n\n", sep = "")
  shown <- utils::head(table, max_rows)
  # numbers as plain numbers (a posterior summary's columns carry formatting classes)
  shown[] <- lapply(shown, function(col) if (is.numeric(col)) as.vector(unclass(col)) else col)
  html <- knitr::kable(shown, format = "html", digits = 3, row.names = FALSE, escape = TRUE,
                       table.attr = "class=\"table table-condensed sortable\"")
  # a raw block (pandoc would read the cells' text as Markdown), in a box that scrolls
  # sideways when the table is wider than the page
  cat("\n\n```{=html}", "<div class=\"table-box\">", html, "</div>", "```\n\n", sep = "\n")
  if (nrow(table) > nrow(shown)) {
    cat(sprintf("\n\n*First %d of %d rows; the CSV file holds them all.*\n\n", nrow(shown),
                nrow(table)))
  }
}

html_escape <- function(x) {
  x <- gsub("&", "&amp;", x, fixed = TRUE)
  x <- gsub("<", "&lt;", x, fixed = TRUE)
  x <- gsub(">", "&gt;", x, fixed = TRUE)
  gsub("\"", "&quot;", x, fixed = TRUE)
}

#' Text that Markdown shows as it is
#'
#' Writes every ASCII punctuation character as an HTML character reference (`*` as
#' `&#42;`), so that labels put into the text of a [report_section()] show as written:
#' neither Markdown (`*`, `_`, `#`, `[`), nor the report's TeX mathematics (`$`, `\(`), nor
#' HTML (`<script>`) in them takes effect.
#'
#' @param x A character vector.
#' @return `x` with its punctuation escaped.
#' @examples
#' md_escape("<b>G1</b> *early*")
#' @export
md_escape <- function(x) {
  x <- as.character(x)
  marks <- gregexpr("[!-/:-@\\[-`{-~]", x, perl = TRUE)
  regmatches(x, marks) <- lapply(regmatches(x, marks), function(ch) {
    sprintf("&#%d;", vapply(ch, utf8ToInt, integer(1)))
  })
  x
}
