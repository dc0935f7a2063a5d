# From a long data frame (one row per plot) to the cell summaries the samplers work on.
# Cells are indexed column-major, genotype fastest: cell (i, j) is i + I * j counting from 0.

#' Build the cell summaries of a trial
#'
#' @return A list with the column names, the genotype and environment labels, the cell
#'   sums, sums of squares and counts (I x J), the observations `y_obs` with their 0-based
#'   cell index `y_cell`, the number of plots dropped for a missing response and the
#'   largest number of plots in a cell.
#' @noRd
prepare_trial <- function(data, response, genotype, environment, replicate = NULL,
                          inform = TRUE, call = parent.frame()) {
  check_trial_columns(data, response, genotype, environment, replicate, call)
  y <- read_response(data[[response]], response, inform, call)
  rows <- which(!is.na(y))
  gen <- label_values(data[[genotype]][rows])
  env <- label_values(data[[environment]][rows])
  cells <- summarise_cells(y[rows], gen$index, env$index, gen$labels, env$labels)
  warn_unseen_labels(data[[genotype]], gen$labels, "genotype", call)
  warn_unseen_labels(data[[environment]], env$labels, "environment", call)
  if (!is.null(replicate)) {
    check_one_plot_per_replicate(cells$y_cell, data[[replicate]][rows], gen, env, call)
  }
  c(list(response = response, genotype = genotype, environment = environment,
         replicate = replicate, genotypes = gen$labels, environments = env$labels),
    cells, list(n_dropped = length(y) - length(rows)))[trial_fields]
}

trial_fields <- c("response", "genotype", "environment", "replicate", "genotypes",
                  "environments", "cell_sum", "cell_ss", "cell_n", "y_obs", "y_cell",
                  "n_dropped", "max_plots")

# The genotype (`gen`) and environment (`env`) of 1-based cell indices: the inverse of
# the numbering above. The plots' `y_cell` counts from 0: cell_coords(y_cell + 1L, n).
cell_coords <- function(cells, n_genotypes) {
  list(gen = (cells - 1L) %% n_genotypes + 1L, env = (cells - 1L) %/% n_genotypes + 1L)
}

# The sums, sums of squares and counts of the plots of every cell, from each plot's
# response and its genotype and environment positions among the labels.
summarise_cells <- function(y, gen_index, env_index, genotypes, environments) {
  n_i <- length(genotypes)
  n_j <- length(environments)
  cell <- gen_index + n_i * (env_index - 1L)
  sum_by_cell <- function(v) {
    out <- matrix(0, n_i, n_j)
    totals <- rowsum(v, cell, reorder = TRUE)
    out[as.integer(rownames(totals))] <- totals[, 1L]
    out
  }
  cell_n <- sum_by_cell(rep(1, length(y)))
  list(cell_sum = sum_by_cell(y), cell_ss = sum_by_cell(y^2), cell_n = cell_n, y_obs = y,
       y_cell = as.integer(cell - 1L), max_plots = as.integer(max(cell_n)))
}

# Labels whose plots all lack a response are not in the fit: say so, since the results
# (and predictions) then have no row for them.
warn_unseen_labels <- function(x, kept, what, call) {
  unseen <- setdiff(unique(as.character(x)), kept)
  n <- length(unseen)
  if (!n) return(invisible())
  cli::cli_warn(c("{n} {what}{cli::qty(n)}{?s} ha{?s/ve} no plot with a response and \\
                   {?is/are} left out of the fit: {.val {unseen}}.",
                  "i" = "Remove those rows, or give them a response."), call = call)
}

check_trial_columns <- function(data, response, genotype, environment, replicate, call) {
  if (!is.data.frame(data)) {
    cli::cli_abort(c("{.arg data} must be a data frame with one row per plot.",
                     "x" = "You supplied {.obj_type_friendly {data}}."), call = call)
  }
  check_column_arg(data, response, "response", call = call)
  check_column_arg(data, genotype, "genotype", call = call)
  check_column_arg(data, environment, "environment", call = call)
  check_column_arg(data, replicate, "replicate", optional = TRUE, call = call)
  for (column in c(genotype, environment, replicate)) {
    if (anyNA(data[[column]])) {
      cli::cli_abort(c("The column {.val {column}} has missing labels.",
                       "i" = "Remove or fill the rows without a label."), call = call)
    }
  }
}

check_column_arg <- function(data, column, arg, optional = FALSE, call = parent.frame()) {
  if (optional && is.null(column)) {
    return(invisible(NULL))
  }
  if (!is.character(column) || length(column) != 1L || is.na(column)) {
    cli::cli_abort(c("{.arg {arg}} must be one column name given as a string.",
                     "i" = "For example {.code {arg} = \"{arg}\"}."), call = call)
  }
  if (!column %in% names(data)) {
    near <- names(data)[agrepl(column, names(data), max.distance = 0.3, ignore.case = TRUE)]
    cli::cli_abort(c("{.arg {arg}} names the column {.val {column}}, which is not in {.arg data}.",
                     "i" = if (length(near)) "Did you mean {.val {near}}?" else
                       "The columns of {.arg data} are {.val {names(data)}}."), call = call)
  }
  invisible(column)
}

# The response as numbers; plots without one are dropped, with a message when `inform`.
read_response <- function(y, response, inform, call) {
  if (!is.numeric(y)) {
    cli::cli_abort(c("The response column {.val {response}} must be numeric.",
                     "x" = "It is {.obj_type_friendly {y}}.",
                     "i" = "Convert it with {.fn as.numeric} or name another column."), call = call)
  }
  y <- as.numeric(y)
  if (any(is.infinite(y))) {
    cli::cli_abort("The response column {.val {response}} holds infinite values; remove them.",
                   call = call)
  }
  n_dropped <- sum(is.na(y))
  if (n_dropped > 0L && inform) {
    cli::cli_inform("Dropped {n_dropped} plot{?s} with a missing response.")
  }
  if (n_dropped == length(y)) {
    cli::cli_abort("The response column {.val {response}} has no observed values.", call = call)
  }
  y
}

check_one_plot_per_replicate <- function(y_cell, replicate, gen, env, call) {
  plot_key <- paste(y_cell, as.character(replicate), sep = "\r")
  if (anyDuplicated(plot_key)) {
    first <- which(duplicated(plot_key))[1L]
    cli::cli_abort(c(
      "Genotype {.val {gen$labels[gen$index[first]]}} has more than one plot of the same \\
       replicate in environment {.val {env$labels[env$index[first]]}}.",
      "i" = "Each genotype, environment and {.arg replicate} label must name one plot."),
      call = call)
  }
}

label_values <- function(x) {
  if (is.factor(x)) {
    x <- droplevels(x)
    return(list(labels = levels(x), index = as.integer(x)))
  }
  # numbered genotypes or environments keep their numeric order (2 before 10)
  labels <- if (is.numeric(x)) as.character(sort(unique(x))) else sort(unique(as.character(x)))
  list(labels = labels, index = match(as.character(x), labels))
}

check_trial_size <- function(trial, call = parent.frame()) {
  n_i <- length(trial$genotypes)
  n_j <- length(trial$environments)
  if (n_i < 2L || n_j < 2L) {
    cli::cli_abort(c("A trial needs at least two genotypes and two environments.",
                     "x" = "The data have {n_i} genotype{?s} ({.arg genotype}) and \\
                            {n_j} environment{?s} ({.arg environment})."), call = call)
  }
  invisible(trial)
}

# The genotype-environment pairs of `newdata` (every cell of the trial when NULL): their
# labels under the trial's column names, and their 1-based cell indices.
read_newdata <- function(trial, newdata, call = parent.frame()) {
  columns <- c(trial$genotype, trial$environment)
  if (is.null(newdata)) {
    newdata <- expand.grid(trial$genotypes, trial$environments, stringsAsFactors = FALSE)
    names(newdata) <- columns
  }
  if (!is.data.frame(newdata)) {
    cli::cli_abort("{.arg newdata} must be a data frame or {.code NULL}.", call = call)
  }
  for (column in columns) {
    if (!column %in% names(newdata)) {
      cli::cli_abort("{.arg newdata} needs the column {.val {column}} of the fitted data.",
                     call = call)
    }
  }
  g <- as.character(newdata[[columns[1L]]])
  e <- as.character(newdata[[columns[2L]]])
  unknown <- c(setdiff(g, trial$genotypes), setdiff(e, trial$environments))
  if (length(unknown)) {
    cli::cli_abort(c("{.arg newdata} names genotypes or environments that are not in the fit.",
                     "x" = "Unknown: {.val {unknown}}.",
                     "i" = "Only the trial's genotypes and environments can be predicted."),
                   call = call)
  }
  labels <- stats::setNames(data.frame(g, e, stringsAsFactors = FALSE), columns)
  cell <- match(g, trial$genotypes) + length(trial$genotypes) * (match(e, trial$environments) - 1L)
  list(labels = labels, cell = cell)
}

# Size and balance of a trial, for printing.
trial_balance <- function(data) {
  n <- data$cell_n
  observed <- sum(n > 0)
  list(n_genotypes = nrow(n), n_environments = ncol(n), n_plots = length(data$y_obs),
       n_cells = length(n), observed_cells = observed,
       balanced = observed == length(n) && length(unique(n[n > 0])) == 1L)
}
