# The app's plain-R logic, apart from the browser: reading files as data, the columns and
# options becoming the calls the job runs, the code handed out, and its messages.

test_that("the code handed out runs whole against the package and gives the app's fit", {
  skip_if_not_long()
  trial <- simulate_trial(5, 6, n_replicates = 2, seed = 3)
  names(trial)[names(trial) == "genotype"] <- "line, \"quoted\""
  analyses <- list(
    korvane:::app_choices("yield", "line, \"quoted\"", "environment", "replicate",
                          model = "gge", n_terms = 2, run = "short", seed = 7),
    korvane:::app_choices("yield", "line, \"quoted\"", "environment", "",
                          model = "shukla", run = "short", seed = 7),
    korvane:::app_choices("yield", "line, \"quoted\"", "environment", "replicate",
                          model = "ammi", n_terms = NULL, run = "short", seed = 7))
  folder <- withr::local_tempdir()
  withr::local_dir(folder)
  utils::write.csv(trial, "trial.csv", row.names = FALSE)
  source <- korvane:::app_file_source("trial.csv", "trial.csv", file.size("trial.csv"), 2^20)
  uploaded <- korvane:::app_read_trial(source)
  withr::local_pdf(NULL)
  for (choices in analyses) {
    job <- korvane:::app_analysis_job(korvane:::app_fit_steps(choices), uploaded, 1L,
                                      tempfile())
    expect_null(job$failure)
    code <- korvane:::app_code(source, choices, list(intensity = 0.3, increase = TRUE),
                               job$value$fit$n_terms)
    expect_true(all(nchar(unlist(strsplit(code, "\n", fixed = TRUE))) <= 90L))
    unlink(c("korvane-tables", "korvane-report.html"), recursive = TRUE)
    env <- new.env(parent = globalenv())
    for (e in parse(text = code)) suppressWarnings(suppressMessages(eval(e, env)))
    expect_identical(env$fit$draws, job$value$fit$draws)
    expect_identical(env$fit$data$genotype, "line, \"quoted\"")
    expect_identical(env$fit$data$replicate, choices$replicate)
    expect_true(file.exists("korvane-report.html"))
    expect_true("superiority.csv" %in% list.files("korvane-tables"))
  }
})

test_that("choices become the calls of the package", {
  cases <- list(
    list(choices = list(model = "ammi", n_terms = 3, variance = "environment", run = "auto"),
         calls = "fit_ammi", args = list(n_terms = 3L, model = "ammi",
                                         variance = "environment", iter = "auto")),
    list(choices = list(model = "ammi", n_terms = NULL, run = "auto"),
         calls = c("compare_terms", "extend_fit"),
         args = list(n_terms = 0:3, iter = 600L, warmup = 500L)),
    list(choices = list(model = "gge", n_terms = NULL, run = "short"),
         calls = "compare_terms", args = list(model = "gge", chains = 2L, cv_iter = 400L)),
    list(choices = list(model = "finlay_wilkinson", n_terms = 2, run = "short"),
         calls = "fit_stability", args = list(model = "finlay_wilkinson", iter = 500L)))
  for (case in cases) {
    choices <- do.call(korvane:::app_choices,
                       c(list("y", "g", "e", "r", seed = 5), case$choices))
    steps <- korvane:::app_fit_steps(choices)
    called <- vapply(steps, function(s) if (is.name(s$call[[1L]])) as.character(s$call[[1L]])
                     else "", character(1))
    expect_identical(called[grepl("^[a-z]", called)], case$calls)
    first <- as.list(steps[[1L]]$call)
    expect_identical(first[names(case$args)], case$args)
    expect_identical(first[c("response", "genotype", "environment", "replicate", "seed")],
                     list(response = "y", genotype = "g", environment = "e",
                          replicate = "r", seed = 5L))
    expect_identical(steps[[length(steps)]]$name, "fit")
  }
})

test_that("uploads are read as data, and tables that cannot be trials are refused", {
  write <- function(text, ext = "csv", raw = NULL) {
    file <- tempfile(fileext = paste0(".", ext))
    if (is.null(raw)) writeLines(text, file, useBytes = TRUE) else writeBin(raw, file)
    file
  }
  read <- function(file, max_bytes = 2^20) {
    tryCatch(korvane:::app_read_trial(korvane:::app_file_source(
      basename(file), file, file.size(file), max_bytes)),
      korvane_app_message = function(e) conditionMessage(e))
  }
  cases <- list(
    list(file = write(character(0)), message = "empty"),
    list(file = write("yield,gen,env"), message = "no rows"),
    list(file = write(c("a,b", "1,2")), message = "fewer than three columns"),
    list(file = write(c("y,y,env", "1,2,3")), message = "share the name"),
    list(file = write(c("y,,env", "1,2,3")), message = "no name"),
    list(file = write(raw = as.raw(c(0x50, 0x4b, 0, 3, 255, 0))), message = "neither a text"),
    list(file = write("x", ext = "xls"), message = "Save the sheet"),
    list(file = write("a,b,c\n1,2,3", ext = "xlsx"), message = "could not be read"),
    list(file = write(c("y,g,e", strrep("1,2,3\n", 3000))), max_bytes = 1000,
         message = "at most"))
  for (case in cases) {
    expect_match(read(case$file, case$max_bytes %||% 2^20), case$message, fixed = TRUE)
  }
  # semicolons with decimal commas, Latin-1 labels, and code in a cell kept as text
  latin <- write(raw = c(charToRaw("yield;gen;env\n1,5;G\xe9;E1\n2,5;"),
                         charToRaw("system('touch x');E2\n")))
  trial <- read(latin)
  expect_equal(trial$yield, c(1.5, 2.5))
  expect_identical(trial$gen, c("G\u00e9", "system('touch x')"))
})

test_that("messages of the package go next to the input they concern", {
  cases <- c(
    "The response column \"yield\" must be numeric. It is a character vector." = "response",
    "A trial needs at least two genotypes and two environments. The data have 1 genotype (`genotype`) and 3 environments (`environment`)." = "genotype",
    "Genotype \"A\" has more than one plot of the same replicate in environment \"E\". Each genotype, environment and `replicate` label must name one plot." = "replicate",
    "The column \"site\" has missing labels." = "check")
  for (text in names(cases)) {
    expect_identical(korvane:::app_message_role(text), cases[[text]])
  }
  own <- tryCatch(fit_ammi(data.frame(y = "a", g = "1", e = "2"), "y", "g", "e"),
                  error = function(e) e)
  expect_match(korvane:::app_error_text(own), "must be numeric")
  expect_no_match(korvane:::app_error_text(own), "Error|\033")
  other <- tryCatch(sqrt(list()), error = function(e) e)
  expect_no_match(korvane:::app_error_text(other), "argument|sqrt")
  # a view's own reason reaches the page as written; R's errors as a plain sentence
  shown <- function(expr) conditionMessage(tryCatch(korvane:::app_guard(expr),
                                                    error = function(e) e))
  expect_identical(shown(shiny::validate("A stability model has no biplot.")),
                   "A stability model has no biplot.")
  expect_match(shown(sqrt(list())), "unexpected error")
})
