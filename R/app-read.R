# Reading a trial into the app: an uploaded CSV or Excel file, or an example trial of the
# agridat package. Files are parsed as data (a table of strings and numbers), never
# evaluated. The reading is a call (app_source_call()) that the app evaluates on the
# uploaded copy and hands out, with the file's own name, in the reproducing code.

# Example trials: the data set and its columns.
app_examples <- list(
  gauch.soy = list(label = "Soybean, New York (gauch.soy: 7 genotypes, 55 environments)",
                   response = "yield", genotype = "gen", environment = "env",
                   replicate = "rep"),
  yan.winterwheat = list(label = "Winter wheat, Ontario (yan.winterwheat: 18 x 9)",
                         response = "yield", genotype = "gen", environment = "env"),
  crossa.wheat = list(label = "Wheat, CIMMYT (crossa.wheat: 18 x 25)",
                      response = "yield", genotype = "gen", environment = "loc"),
  omer.sorghum = list(label = "Sorghum, Sudan (omer.sorghum: 18 x 6, 4 replicates)",
                      response = "yield", genotype = "gen", environment = "env",
                      replicate = "rep")
)

# An app's message to the user (not an R error): what went wrong and what to do.
app_stop <- function(message) {
  stop(structure(class = c("korvane_app_message", "error", "condition"),
                 list(message = message, call = NULL)))
}

# Where a trial comes from: an uploaded file (`name` as uploaded, `path` of the copy,
# `size` in bytes) or an example (`name`).
app_file_source <- function(name, path, size, max_bytes, sheet = NULL) {
  if (is.na(size) || size > max_bytes) {
    app_stop(sprintf(paste("The file is %s MB; the app takes files of at most %s MB.",
                           "Keep the trial's columns and rows only, or start the app with",
                           "a larger max_upload_mb."),
                     format(round(size / 2^20, 1)), format(max_bytes / 2^20)))
  }
  if (size == 0) app_stop("The file is empty.")
  ext <- tolower(sub(".*\\.", "", basename(name)))
  if (ext %in% c("xlsx", "xlsm")) {
    # a sheet chosen for an earlier workbook may not be in this one
    sheets <- tryCatch(suppressWarnings(openxlsx::getSheetNames(path)),
                       error = function(e) character(0))
    if (!isTRUE(sheet %in% sheets)) sheet <- 1L
    return(list(kind = "xlsx", name = name, path = path, sheet = sheet))
  }
  if (ext %in% c("xls", "ods")) {
    app_stop("Save the sheet as .xlsx or as CSV: the app reads those two formats.")
  }
  app_csv_source(name, path)
}

# A text table: its separator read from the header line (comma, semicolon or tab; with
# semicolons, decimal commas), its encoding UTF-8 (with or without a byte-order mark) or
# else Latin-1.
app_csv_source <- function(name, path) {
  bytes <- readBin(path, "raw", n = file.size(path))
  if (any(bytes == as.raw(0L))) {
    app_stop("The file is neither a text table (CSV) nor an .xlsx workbook.")
  }
  text <- rawToChar(bytes)
  utf8 <- validUTF8(text)
  if (!utf8) text <- iconv(text, "latin1", "UTF-8")
  first <- sub("[\r\n].*", "", substr(text, 1L, 65536L))
  seps <- c(",", ";", "\t")
  counts <- vapply(seps, function(s) sum(strsplit(first, "")[[1L]] == s), numeric(1))
  sep <- seps[which.max(counts)]
  list(kind = "csv", name = name, path = path, sep = sep, dec = if (sep == ";") "," else ".",
       encoding = if (utf8) "UTF-8-BOM" else "latin1")
}

app_example_source <- function(name) {
  if (!name %in% names(app_examples)) app_stop("Choose one of the example trials.")
  list(kind = "example", name = name)
}

# The call that reads the trial; `path` is where the file is read from (the uploaded copy
# in the app, the file's own name in the code handed out).
app_source_call <- function(source, path = source$name) {
  switch(source$kind,
    csv = app_namespaced(call("read.csv", path, sep = source$sep, dec = source$dec,
                              check.names = FALSE, strip.white = TRUE,
                              fileEncoding = source$encoding), "utils"),
    xlsx = app_namespaced(call("read.xlsx", path, sheet = source$sheet, check.names = FALSE,
                               sep.names = " "), "openxlsx"),
    example = call("::", as.name("agridat"), as.name(source$name)))
}

app_namespaced <- function(call, pkg) {
  call[[1L]] <- call("::", as.name(pkg), call[[1L]])
  call
}

# The trial as a data frame, read from `source`; a table that cannot be a trial (no rows,
# fewer than three columns, unnamed or repeated column names) is refused with a message.
app_read_trial <- function(source) {
  where <- if (source$kind == "example") NULL else source$path
  if (source$kind == "example" && !requireNamespace("agridat", quietly = TRUE)) {
    app_stop("The example trials need the agridat package; install it or upload a file.")
  }
  read <- app_source_call(source, where)
  data <- tryCatch(
    withCallingHandlers(eval(read, baseenv()), warning = function(w) {
      if (grepl("invalid input|embedded nul", conditionMessage(w))) app_stop(app_unreadable)
      invokeRestart("muffleWarning")
    }),
    korvane_app_message = function(e) stop(e),
    error = function(e) {
      if (grepl("no lines available", conditionMessage(e))) app_stop("The file is empty.")
      app_stop(app_unreadable)
    })
  app_check_table(as.data.frame(data, stringsAsFactors = FALSE))
}

app_unreadable <- paste("The file could not be read as a table: a CSV file (comma-,",
                        "semicolon- or tab-separated) or an .xlsx sheet, with the column",
                        "names in its first row and one row per plot.")

app_check_table <- function(data) {
  named <- names(data)
  if (nrow(data) == 0L) app_stop("The file has column names but no rows of data.")
  if (ncol(data) < 3L) {
    app_stop(paste("The table has fewer than three columns: a trial needs at least a",
                   "response, a genotype and an environment column. If all values sit",
                   "in one column, the file's separator was not recognised; save it as",
                   "CSV with commas."))
  }
  if (any(is.na(named) | !nzchar(trimws(named)))) {
    app_stop("Some columns have no name in the first row; name every column.")
  }
  if (anyDuplicated(named)) {
    app_stop(sprintf("Two columns share the name \"%s\"; give every column its own name.",
                     named[anyDuplicated(named)]))
  }
  data
}
