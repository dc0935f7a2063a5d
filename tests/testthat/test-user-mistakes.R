# Mistakes a user makes, one row each: the call, the kind of message it must give (a cli
# error or warning, never R's own from deep inside) and what the message must say.

mistake_trial <- simulate_trial(4, 3, n_replicates = 2, seed = 1)
quick <- list(chains = 1, iter = 20, warmup = 10, progress = FALSE, seed = 1)
fit_quick <- function(data, ...) {
  do.call(fit_ammi, c(list(data, "yield", "genotype", "environment"),
                      utils::modifyList(quick, list(...))))
}

with_na_level <- local({
  d <- mistake_trial
  d$genotype <- addNA(d$genotype)
  d$genotype[1] <- NA
  d
})
colliding_numbers <- local({
  d <- mistake_trial
  d$env <- c(0.3, 0.1 + 0.2, 2)[as.integer(d$environment)]
  d
})
saturated <- simulate_trial(6, 5, n_replicates = 1, n_terms = 2, seed = 2)
big_sparse <- data.frame(genotype = rep(sprintf("G%05d", 1:20000), 2),
                         environment = rep(sprintf("E%d", 1:200), 200), yield = 1)

conditions_of <- function(expr, env = parent.frame()) {
  seen <- list(error = NULL, warning = NULL)
  tryCatch(withCallingHandlers(eval(expr, env), warning = function(w) {
    seen$warning <<- c(seen$warning, list(w))
    invokeRestart("muffleWarning")
  }), error = function(e) seen$error <<- list(e))
  seen
}

test_that("every mistake gets a clear message that names the argument and the fix", {
  withr::local_options(korvane.max_bytes = 1e9)
  not_a_folder <- withr::local_tempfile()
  writeLines("a file, not a folder", not_a_folder)
  cases <- list(
    list(quote(fit_ammi(mistake_trial, yield, genotype, environment)), "error",
         "`response` must be a column name in quotes.*response = \"yield\""),
    list(quote(fit_stability(mistake_trial, "yield", "genotype", environment)), "error",
         "`environment` must be a column name in quotes.*`environment` is a function"),
    list(quote(fit_ammi(mistake_trial, "", "genotype", "environment")), "error",
         "`response` names the column \"\", which is not in `data`"),
    list(quote(fit_ammi(mistake_trial, "yield", "genotype", "genotype")), "error",
         "`genotype` and `environment` name the same column"),
    list(quote(fit_quick(with_na_level)), "error", "\"genotype\" has missing labels"),
    list(quote(fit_ammi(colliding_numbers, "yield", "genotype", "env")), "error",
         "\"env\" holds different numbers that read the same.*round\\(x, 6\\)"),
    list(quote(fit_quick(mistake_trial, iter = 1e12)), "error", "`iter`.*from 1 to 2,147,483,647"),
    list(quote(fit_quick(mistake_trial, seed = 2^31)), "error", "`seed`.*and 2,147,483,647"),
    list(quote(fit_quick(mistake_trial, n_terms = 1e10)), "error",
         "`n_terms` = 1e\\+10 is too large.*largest allowed.* is 2"),
    list(quote(auto_control(max_iter = 1e15)), "error", "`max_iter`.*from 2 to 2,147,483,647"),
    list(quote(fit_quick(mistake_trial, iter = "auto", warmup = NULL,
                         auto = auto_control(max_iter = 300))),
         "error", "max_iter = 300.*warm-up of 1000.*warmup = 150"),
    list(quote(simulate_trial(1e5, 1e3)), "error",
         "would take about [0-9.]+ GB.*options\\(korvane.max_bytes\\)"),
    list(quote(fit_ammi(big_sparse, "yield", "genotype", "environment")), "error",
         "would take about .* GB of memory.*20,000 genotypes x 200 environments"),
    list(quote(fit_quick(mistake_trial, priors = list(ammi_priors(), ammi_priors()))), "error",
         "`priors` takes one `ammi_priors\\(\\)` result, not a list"),
    list(quote(report_section("x", pictures = NA)), "error",
         "`pictures` must be a character vector"),
    list(quote(export_results(decide_fit("ammi"), file.path(not_a_folder, "sub"))), "error",
         "Could not create the folder.*sub"),
    list(quote(summary(fit_quick(saturated, n_terms = 4))), "warning",
         "30 parameters for 30 plots, which leaves nothing for the error variance"))
  for (case in cases) {
    seen <- conditions_of(case[[1]])
    label <- deparse1(case[[1]])
    got <- seen[[case[[2]]]]
    expect_true(length(got) > 0L, label = label)
    messages <- vapply(got, function(c) cli::ansi_strip(conditionMessage(c)), character(1))
    expect_true(any(grepl(case[[3]], gsub("\\s+", " ", messages))),
                label = paste(label, "says", paste(messages, collapse = " | ")))
    expect_true(all(vapply(got, inherits, logical(1), c("rlang_error", "rlang_warning"))),
                label = label)
  }
})
