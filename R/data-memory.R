# One estimate of the memory a run needs, made from the trial's size before anything of
# that size is allocated, and a refusal when it exceeds what may be used: a fit that
# cannot finish should stop in a second with the reason, not after minutes with "cannot
# allocate vector". The estimate counts what grows with the trial:
#
# * the genotype x environment tables: the cell summaries and their copies in the
#   routine's units and the classical start, the tables of the chain being run, and a
#   stability chain's deviations, which every chain's final state keeps;
# * the dense sum-to-zero contrast bases of order I and J that a chain's routine builds,
#   (I - 1) x I and (J - 1) x J values: with many genotypes they outgrow everything else;
# * the plots and their per-plot accumulators;
# * the kept draws (the groups of `keep`, every `thin`-th iteration after the warm-up).
#
# It is the memory of one process: chains run one at a time in it, or each in a worker
# process of its own. The counts of tables were measured as the peak resident memory of
# fits of sparse trials of 2,000 to 8,000 genotypes (bench/RESULTS.md).

memory_tables <- list(main = 10, chain = 10)

# The estimate, in bytes, by part. `dims` holds n_i, n_j, n_plots and n_terms; `run` the
# chains, iter (or "auto" with its auto control), warmup and thin.
memory_need <- function(fit, dims, run) {
  sized <- fit
  sized$data <- list(genotypes = seq_len(dims$n_i), environments = seq_len(dims$n_j))
  sized$n_terms <- dims$n_terms
  per_draw <- values_per_draw(sized)
  iter <- if (identical(run$iter, "auto")) run$auto$max_iter else run$iter
  kept <- max(0, floor((iter - run$warmup - 1) / run$thin) + 1)
  cells <- 8 * dims$n_i * dims$n_j
  states <- if (inherits(fit, "korvane_stability")) run$chains * cells else 0
  list(tables = (memory_tables$main + memory_tables$chain) * cells + states,
       bases = 8 * ((dims$n_i - 1) * dims$n_i + (dims$n_j - 1) * dims$n_j),
       plots = 8 * dims$n_plots * (6 + 3 * run$chains),
       draws = 8 * per_draw * kept * run$chains,
       per_draw = per_draw, kept = kept)
}

# The trial's size as the data frame gives it, before the cell tables are built: labels
# counted as given (plots without a response included), and the number of terms as
# asked for, within what the trial could allow (it is checked later).
trial_dims <- function(trial, settings, call = parent.frame()) {
  with(trial, check_trial_columns(data, response, genotype, environment, replicate, call))
  n_i <- length(unique(trial$data[[trial$genotype]]))
  n_j <- length(unique(trial$data[[trial$environment]]))
  q <- settings$n_terms
  list(n_i = n_i, n_j = n_j, n_plots = nrow(trial$data),
       n_terms = if (is_whole(q) && q >= 0) min(q, n_i, n_j) else 0L)
}

fit_dims <- function(fit) {
  list(n_i = length(fit$data$genotypes), n_j = length(fit$data$environments),
       n_plots = length(fit$data$y_obs), n_terms = fit$n_terms %||% 0L)
}

# Refuse a run whose estimate exceeds the limit; returns the estimate of the draws.
check_memory <- function(fit, dims, run, call = parent.frame()) {
  need <- memory_need(fit, dims, run)
  total <- need$tables + need$bases + need$plots + need$draws
  limit <- memory_limit()
  if (total <= limit$bytes) return(invisible(need$draws))
  cli::cli_abort(c(
    "This run would take about {format_bytes(total)} of memory, more than the \\
     {format_bytes(limit$bytes)} {limit$why}.",
    "i" = "{format(dims$n_i, big.mark = ',')} genotypes x \\
           {format(dims$n_j, big.mark = ',')} environments: \\
           {format_bytes(need$tables + need$bases)} for the genotype x environment tables \\
           and the chains' contrast bases; {format_bytes(need$draws)} for the draws \\
           ({run$chains} chain{?s} x {format(need$kept, big.mark = ',')} kept draws x \\
           {format(need$per_draw, big.mark = ',')} stored values each).",
    "i" = memory_hint(need, run, limit)), call = call)
}

# The estimate for a fit whose trial is known (a continuation).
check_storage <- function(fit, run, call = parent.frame()) {
  check_memory(fit, fit_dims(fit), run, call = call)
}

memory_hint <- function(need, run, limit) {
  raise <- paste0("or ", limit$raise, ".")
  if (need$draws < need$tables + need$bases) {
    return(paste("Analyse the trial in parts (fewer genotypes or environments),", raise))
  }
  if (identical(run$iter, "auto")) {
    return(paste("An automatic run may reach {.code auto_control(max_iter = \\
                  {run$auto$max_iter})}: lower it, keep fewer draws ({.arg thin}, \\
                  {.arg chains}, {.arg keep}),", raise))
  }
  paste("Keep fewer draws ({.arg iter}, {.arg thin}, {.arg chains}) or fewer groups \\
         ({.arg keep}),", raise)
}

# The bytes a run may use: `options(korvane.max_bytes)` (8 GB by default), and never more
# than the machine's memory or what the process's address-space limit (`ulimit -v`)
# leaves, where the system tells them.
memory_limit <- function() {
  option <- getOption("korvane.max_bytes", 8e9)
  machine <- machine_bytes()
  if (option <= machine$bytes) {
    return(list(bytes = option, why = "allowed",
                raise = "raise {.code options(korvane.max_bytes)} if the machine has the memory"))
  }
  c(machine, raise = "run it where more memory is available")
}

machine_bytes <- function() {
  read <- function(file) if (file.exists(file)) readLines(file, warn = FALSE) else character(0)
  number <- function(lines, pattern, field) {
    hit <- grep(pattern, lines, value = TRUE)
    value <- if (length(hit)) {
      suppressWarnings(as.numeric(strsplit(trimws(hit[1L]), "[[:space:]]+")[[1L]][field]))
    }
    if (length(value) && !is.na(value)) value else Inf
  }
  total <- 1024 * number(read("/proc/meminfo"), "^MemTotal:", 2L)
  space <- number(read("/proc/self/limits"), "^Max address space", 4L) -
    1024 * number(read("/proc/self/status"), "^VmSize:", 2L)
  if (space < total) {
    return(list(bytes = space, why = "left by this process's address-space limit (ulimit -v)"))
  }
  list(bytes = total, why = "of this machine's memory")
}

# The number of values one kept draw of a chain stores: those of the groups kept.
values_per_draw <- function(fit) {
  sum(vapply(draw_shapes(fit), function(d) prod(d), numeric(1)))
}

format_bytes <- function(x) {
  format(structure(x, class = "object_size"), units = "auto", standard = "SI")
}
