# The analysis a user sets up in the app, as R calls. The same calls run in the background
# job and are handed out as the code that reproduces the analysis, so the two cannot
# drift apart. Labels and column names enter the calls as values (strings), never as code.

app_models <- c(AMMI = "ammi", GGE = "gge", "Eberhart-Russell" = "eberhart_russell",
                "Finlay-Wilkinson" = "finlay_wilkinson", Shukla = "shukla")

# The run lengths on offer: automatic (until the convergence targets are met) or a short
# fixed run for a first look.
app_run_lengths <- list(
  auto = list(iter = "auto"),
  short = list(chains = 2L, iter = 500L, warmup = 250L)
)

# Numbers of terms compared when the app chooses, and the run of each fold fit.
app_compared_terms <- 0:3
app_cv_iter <- list(auto = 2000L, short = 400L)

# The settings of one analysis, checked: a list with the columns (`response`, `genotype`,
# `environment`, `replicate` or NULL), `model`, `n_terms` (a number, or NULL to choose it
# by cross-validation), `variance`, `run` ("auto" or "short") and `seed`.
app_choices <- function(response, genotype, environment, replicate = NULL, model = "ammi",
                        n_terms = 2L, variance = "common", run = "auto", seed = 1L) {
  if (!model %in% app_models) {
    cli::cli_abort("{.arg model} must be one of {.val {unname(app_models)}}.")
  }
  if (!run %in% names(app_run_lengths)) {
    cli::cli_abort("{.arg run} must be one of {.val {names(app_run_lengths)}}.")
  }
  if (!is.null(n_terms)) n_terms <- as.integer(n_terms)
  if (is.null(replicate) || identical(replicate, "")) replicate <- NULL
  list(response = response, genotype = genotype, environment = environment,
       replicate = replicate, model = model, n_terms = n_terms,
       variance = variance, run = run, seed = as.integer(seed))
}

app_is_ammi <- function(choices) choices$model %in% c("ammi", "gge")

# The fitting steps of an analysis: a list of steps, each `name` (the object it makes) and
# `call`. The first reads `trial`; the last makes `fit`.
app_fit_steps <- function(choices) {
  columns <- list(quote(trial), response = choices$response, genotype = choices$genotype,
                  environment = choices$environment)
  columns$replicate <- choices$replicate
  run <- app_run_lengths[[choices$run]]
  if (!app_is_ammi(choices)) {
    args <- c(columns, list(model = choices$model), run, list(seed = choices$seed))
    return(list(app_step("fit", "fit_stability", args)))
  }
  model <- list(model = choices$model, variance = choices$variance)
  if (!is.null(choices$n_terms)) {
    args <- c(columns, list(n_terms = choices$n_terms), model, run, list(seed = choices$seed))
    return(list(app_step("fit", "fit_ammi", args)))
  }
  app_choose_steps(columns, model, choices)
}

# Terms chosen by cross-validation: in an automatic run the compared fits are short (they
# serve the cross-validation as templates) and the chosen one is continued to the targets.
app_choose_steps <- function(columns, model, choices) {
  run <- if (choices$run == "auto") list(chains = 4L, iter = 600L, warmup = 500L) else
    app_run_lengths$short
  args <- c(columns, model, run, list(seed = choices$seed, n_terms = app_compared_terms,
                                      cv_iter = app_cv_iter[[choices$run]]))
  chosen <- quote(comparison$fits[[paste0("Q", comparison$chosen)]])
  last <- if (choices$run == "auto") {
    app_step("fit", "extend_fit", list(chosen, iter = "auto"))
  } else {
    list(name = "fit", call = chosen)
  }
  list(app_step("comparison", "compare_terms", args), last)
}

app_step <- function(name, fun, args) {
  list(name = name, call = as.call(c(as.name(fun), args)))
}

# A call with `progress = TRUE` added where the function takes it: the background job
# reports its progress, which does not change the draws.
app_with_progress <- function(call) {
  if (!is.name(call[[1L]]) || !as.character(call[[1L]]) %in%
      c("fit_ammi", "fit_stability", "extend_fit", "compare_terms")) {
    return(call)
  }
  call$progress <- !identical(as.character(call[[1L]]), "compare_terms")
  call
}
