# Checks of the fitting functions' arguments. Each failure names the argument and says how
# to fix it, before anything is sampled.

check_choice <- function(x, choices, arg, call = parent.frame()) {
  if (identical(x, choices)) return(choices[[1L]])
  if (is.character(x) && length(x) == 1L && !is.na(x) && x %in% choices) return(x)
  cli::cli_abort(c("{.arg {arg}} must be one of {.val {choices}}.",
                   "x" = "You supplied {.val {format(x)}}."), call = call)
}

is_whole <- function(x) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) && x == round(x)
}

check_count <- function(x, arg, min = 1L, call = parent.frame()) {
  if (!is_whole(x) || x < min || x > .Machine$integer.max) {
    shown <- if (is.numeric(x) && length(x) == 1L) format(x) else
      cli::format_inline("{.obj_type_friendly {x}}")
    cli::cli_abort(c("{.arg {arg}} must be a whole number of at least {min}.",
                     "x" = "You supplied {shown}."), call = call)
  }
  as.integer(x)
}

check_flag <- function(x, arg, call = parent.frame()) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    cli::cli_abort("{.arg {arg}} must be {.code TRUE} or {.code FALSE}.", call = call)
  }
  x
}

check_run_args <- function(chains, iter, warmup, thin, seed, pointwise, progress,
                           call = parent.frame()) {
  chains <- check_count(chains, "chains", call = call)
  iter <- check_count(iter, "iter", call = call)
  warmup <- check_count(warmup, "warmup", min = 0L, call = call)
  thin <- check_count(thin, "thin", call = call)
  if (warmup >= iter) {
    cli::cli_abort(c("{.arg warmup} ({warmup}) must be smaller than {.arg iter} ({iter}).",
                     "i" = "{.arg iter} counts all iterations, warm-up included."), call = call)
  }
  if (!is.null(seed) && !(is_whole(seed) && abs(seed) <= .Machine$integer.max)) {
    cli::cli_abort("{.arg seed} must be {.code NULL} or one whole number.", call = call)
  }
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  list(chains = chains, iter = iter, warmup = warmup, thin = thin,
       seed = as.numeric(seed), pointwise = check_flag(pointwise, "pointwise", call = call),
       progress = check_flag(progress, "progress", call = call))
}

check_trial_size <- function(trial, variance = "common", call = parent.frame()) {
  n_i <- length(trial$genotypes)
  n_j <- length(trial$environments)
  if (identical(variance, "environment") && n_j < 2L) {
    cli::cli_abort(c("{.code variance = \"environment\"} needs at least two environments.",
                     "x" = "The trial has {n_j}.",
                     "i" = "Use {.code variance = \"common\"}."), call = call)
  }
  if (n_i < 2L || n_j < 2L) {
    cli::cli_abort(c("A trial needs at least two genotypes and two environments.",
                     "x" = "The data have {n_i} genotype{?s} ({.arg genotype}) and \\
                            {n_j} environment{?s} ({.arg environment})."), call = call)
  }
  invisible(trial)
}

resolve_n_rep <- function(trial, n_rep, data, call = parent.frame()) {
  if (is.null(n_rep)) {
    planned <- if (is.null(trial$replicate)) 0L else
      length(unique(data[[trial$replicate]][!is.na(data[[trial$response]])]))
    return(max(trial$max_plots, planned))
  }
  n_rep <- check_count(n_rep, "n_rep", call = call)
  if (trial$max_plots > n_rep) {
    cli::cli_abort(c(
      "A cell of the trial has {trial$max_plots} plots, more than {.arg n_rep} = {n_rep}.",
      "i" = "Set {.arg n_rep} to at least {trial$max_plots}, or leave it {.code NULL}."),
      call = call)
  }
  n_rep
}

max_terms <- function(trial, model) {
  n_i <- length(trial$genotypes)
  n_j <- length(trial$environments)
  if (identical(model, "gge")) min(n_i - 1L, n_j) else min(n_i - 1L, n_j - 1L)
}

check_n_terms <- function(n_terms, trial, model, call = parent.frame()) {
  least <- if (identical(model, "gge")) 1L else 0L
  n_terms <- check_count(n_terms, "n_terms", min = least, call = call)
  largest <- max_terms(trial, model)
  if (n_terms > largest) {
    cli::cli_abort(c("{.arg n_terms} = {n_terms} is too large for {length(trial$genotypes)} \\
                      genotypes and {length(trial$environments)} environments.",
                     "i" = "The largest allowed for {.code model = \"{model}\"} is {largest}."),
                   call = call)
  }
  n_terms
}
