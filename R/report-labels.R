# Labels on their way into files. Genotype and environment names come from the user's
# data and may hold anything a string can: control characters make a workbook's XML
# ill-formed (spreadsheet programs refuse it), and a cell that starts like a formula is
# run as one when a CSV file is opened in a spreadsheet program.

# A cleaner of labels: `text()` removes control characters from text and remembers what
# it changed, `table()` does so for a table's text columns and column names, and `warn()`
# names every label changed, once.
label_cleaner <- function() {
  changed <- character(0)
  text <- function(x) {
    bad <- grepl("[[:cntrl:]]", x)
    changed <<- union(changed, x[bad])
    x[bad] <- gsub("[[:cntrl:]]", "", x[bad])
    x
  }
  table <- function(t) {
    names(t) <- text(names(t))
    t[] <- lapply(t, function(col) if (is_text(col)) text(as.character(col)) else col)
    t
  }
  warn <- function(call) {
    if (length(changed) == 0L) return(invisible())
    shown <- vapply(changed, encodeString, character(1), quote = "\"", USE.NAMES = FALSE)
    cli::cli_warn(c("Control characters were removed from {length(changed)} label{?s} \\
                     written to files: {shown}.",
                    "i" = "Rename them in the data to choose the names yourself."),
                  call = call)
  }
  list(text = text, table = table, warn = warn)
}

clean_tables <- function(tables, call = parent.frame()) {
  cleaner <- label_cleaner()
  out <- lapply(tables, cleaner$table)
  cleaner$warn(call)
  out
}

is_text <- function(x) is.character(x) || is.factor(x)

# Text cells (and column names) that a spreadsheet program would read as a formula get a
# leading single quote, as spreadsheet-safety guidance recommends: a label "=1+1" is
# written as "'=1+1". Numbers are written as they are.
formula_safe <- function(table) {
  guard <- function(x) ifelse(grepl("^[=+@-]", x), paste0("'", x), x)
  names(table) <- guard(names(table))
  table[] <- lapply(table, function(col) if (is_text(col)) guard(as.character(col)) else col)
  table
}
