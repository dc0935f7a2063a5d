# K-fold cross-validation over the cells of a trial, shared by compare_terms() and
# cv_check(). The cell is the unit held out: its plots share the cell's mean, so holding
# out single plots of a replicated cell would leave the cell's mean known to the fit and
# reward interaction terms that only memorise cells. A held-out cell is simply absent
# from the training trial; the samplers treat it as any empty cell (the stability sampler
# draws its deviation from N(0, sd2); an AMMI fit whose sampler was chosen by the trial
# is refitted with the one chosen for the training trial, the observed-data sampler), so
# the training fit predicts it as it would an untested combination.

#' Draw the folds of a trial's observed cells
#'
#' Cells are visited in a random order and each goes to the smallest fold (ties broken at
#' random) that can hold it without leaving its genotype or its environment with no cell
#' in that fold's training trial. A cell no fold can take (the only cell of a genotype or
#' an environment) is never held out. Uses the session's generator: call it inside
#' with_stream().
#' @return An integer per cell of the I x J table: its fold, or 0 for cells never held out
#'   (including empty ones).
#' @noRd
draw_folds <- function(cell_n, folds) {
  n_i <- nrow(cell_n)
  n_j <- ncol(cell_n)
  observed <- which(cell_n > 0)
  at <- cell_coords(observed, n_i)
  gen <- at$gen
  env <- at$env
  gen_total <- tabulate(gen, n_i)
  env_total <- tabulate(env, n_j)
  gen_held <- matrix(0L, folds, n_i)
  env_held <- matrix(0L, folds, n_j)
  size <- integer(folds)
  out <- integer(n_i * n_j)
  for (k in sample.int(length(observed))) {
    i <- gen[k]
    j <- env[k]
    ok <- which(gen_held[, i] + 1L < gen_total[i] & env_held[, j] + 1L < env_total[j])
    if (!length(ok)) next
    ties <- ok[size[ok] == min(size[ok])]
    f <- ties[sample.int(length(ties), 1L)]
    out[observed[k]] <- f
    gen_held[f, i] <- gen_held[f, i] + 1L
    env_held[f, j] <- env_held[f, j] + 1L
    size[f] <- size[f] + 1L
  }
  out
}

check_folds <- function(folds, cell_n, call = parent.frame()) {
  folds <- check_count(folds, "folds", min = 2L, call = call)
  n_cells <- sum(cell_n > 0)
  if (folds > n_cells) {
    cli::cli_abort(c("{.arg folds} = {folds} is more than the {n_cells} observed cells.",
                     "i" = "Use at most {n_cells} folds; 10 is usual."), call = call)
  }
  folds
}

#' The plan of a cross-validation: folds, and the seeds of every fold's fits
#'
#' All come from `seed` alone, through streams of their own, so the folds and every
#' fit are the same under any future plan. All fits of one fold (one per number of terms)
#' share its seed, so that their differences are not blurred by different random numbers.
#' A fold fit that fails is run once more with the fold's second seed (`retry`).
#' @noRd
cv_plan <- function(cell_n, folds, seed, run) {
  streams <- chain_streams(seed, 2L)
  fold_of <- with_stream(streams[[1L]], draw_folds(cell_n, folds))
  seeds <- with_stream(streams[[2L]], {
    first <- sample.int(.Machine$integer.max, folds)
    cbind(first, retry = sample.int(.Machine$integer.max, folds), deparse.level = 0L)
  })
  list(fold_of = fold_of, folds = folds, seeds = seeds, run = run)
}

# The run settings of fold fits: no progress bar, no pointwise accumulators.
cv_run <- function(chains, iter, warmup, thin = 1L) {
  list(chains = as.integer(chains), iter = as.integer(iter), warmup = as.integer(warmup),
       thin = as.integer(thin), pointwise = FALSE, progress = FALSE)
}

# The run of a fold fit in compare_terms(): one chain of `cv_iter` iterations, the first
# quarter warm-up. What biases a held-out log density is a chain still drifting from its
# start and a log-mean-exp over few draws, not the number of chains, so one long chain
# serves better than several short ones (evidence: validation/heldout_noise.R).
fold_run <- function(cv_iter) cv_run(1L, cv_iter, cv_iter %/% 4L)

# A fit's settings without its draws and starting values: what a fold needs to refit it.
# A fold's fit keeps only the draws its held-out cells are scored with.
bare_template <- function(fit) {
  fit[c("draws", "pointwise", "ends", "interrupted", "inits", "start")] <- NULL
  fit$keep <- law_groups(fit, "law")
  fit
}

#' Refit a fit's model to the training cells
#'
#' Rebuilds the cell summaries from the plots of the training cells with the full
#' genotype and environment labels (held-out cells become empty cells), and runs new
#' chains with `seed` and the settings of `run`. The priors stay those resolved for the
#' whole trial (their default scales come from the response's overall variance).
#' @param train A logical per cell of the table.
#' @noRd
refit_cells <- function(template, train, seed, run) {
  data <- template$data
  keep <- train[data$y_cell + 1L]
  at <- cell_coords(data$y_cell[keep] + 1L, length(data$genotypes))
  cells <- summarise_cells(data$y_obs[keep], at$gen, at$env, data$genotypes,
                           data$environments)
  fit <- template
  fit$data[names(cells)] <- cells
  # A fold's held-out cells are empty cells of its training trial: a sampler chosen by
  # the trial is chosen again for it. The augmenting sampler would complete the held-out
  # cells from the current terms, and an extra term can lock onto its own completions for
  # thousands of iterations and predict the fold badly.
  if (isTRUE(template$sampler_auto)) {
    fit$sampler <- "auto"
    fit$sampler <- fit_sampler(fit)
  }
  fit$seed <- as.numeric(seed)
  fit[c("chains", "iter", "warmup", "thin")] <- run[c("chains", "iter", "warmup", "thin")]
  sample_fit(start_chains(fit), run)
}

#' Score a training fit on its held-out cells
#'
#' For every held-out cell: the log predictive density of its plots, jointly (the
#' log-mean-exp over the draws of their joint density), the predicted and observed cell
#' means, and the predictive distribution function at the observed mean of its n plots;
#' for every held-out plot, the predictive distribution function of one new plot at its
#' value. `full` holds the whole trial's cell summaries and plots.
#' @noRd
score_heldout <- function(fit, cells, full) {
  law <- cell_law_draws(fit, cells)
  lpd <- log_mean_exp(cells_log_lik(fit, cells, full, law))
  n <- full$cell_n[cells]
  observed <- full$cell_sum[cells] / n
  for_mean <- cell_predictive(fit, cells, n, law)
  plots <- which((full$y_cell + 1L) %in% cells)
  plot_cells <- full$y_cell[plots] + 1L
  for_plot <- cell_predictive(fit, plot_cells, 1, law)
  list(
    cells = data.frame(cell = cells, n = n, observed = observed,
                       predicted = colMeans(for_mean$mean), lpd = lpd,
                       pit = mixture_cdf(observed, for_mean$mean, for_mean$var)),
    plots = data.frame(cell = plot_cells, y = full$y_obs[plots],
                       pit = mixture_cdf(full$y_obs[plots], for_plot$mean, for_plot$var))
  )
}

#' Fit and score every fold of every template
#'
#' One task per template and fold, run through future.apply; each returns only its
#' scores, so that neither draws nor fits travel back from the workers. With several
#' templates, tasks go to the workers two at a time, the costliest left with the cheapest
#' (see pair_tasks()), each pair a future handed to the first free worker; with one (a
#' comparison extended by one number of terms) the tasks cost about the same and go one
#' at a time, so that the workers end together (ten tasks in pairs on two workers leave
#' one idle for the last pair). A task whose fit fails twice (see
#' fold_scores()) returns its error, so that the folds that finished are kept.
#' @return A list: `scores`, one element per template, a list with `cells` and `plots`,
#'   the scores of the held-out cells and plots of the folds that finished, with their
#'   `fold`; and `failed`, a data frame of the failed tasks (`fold`, `template`,
#'   `message`).
#' @noRd
run_folds <- function(templates, plan) {
  full <- templates[[1L]]$data
  templates <- lapply(templates, bare_template)
  tasks <- expand.grid(fold = seq_len(plan$folds), template = seq_along(templates))
  streams <- lapply(plan$seeds[tasks$fold, 1L], function(s) chain_streams(s, 1L)[[1L]])
  terms <- vapply(templates, function(t) as.numeric(t$n_terms %||% 0), numeric(1))
  order <- pair_tasks(terms[tasks$template])
  scores <- tryCatch(future.apply::future_lapply(order, function(t) {
    k <- tasks$fold[t]
    fold_scores(templates[[tasks$template[t]]], k, plan, full)
  }, future.seed = streams[order], future.packages = "korvane",
  future.chunk.size = if (length(templates) > 1L) 2L else 1L),
  FutureInterruptError = function(e) stop(e),
  FutureError = function(e) {
    cli::cli_abort(c("A worker running the cross-validation fits failed.",
                     "i" = "Every fold's fit depends only on the seed: run it again, on a \\
                            working plan, for the same scores."),
                   parent = e, class = "korvane_error_worker", call = korvane_frame())
  })
  scores[order] <- scores
  failed <- vapply(scores, inherits, logical(1), "error")
  list(scores = lapply(seq_along(templates), function(m) {
    mine <- scores[tasks$template == m & !failed]
    list(cells = do.call(rbind, lapply(mine, `[[`, "cells")),
         plots = do.call(rbind, lapply(mine, `[[`, "plots")))
  }), failed = data.frame(fold = tasks$fold[failed], template = tasks$template[failed],
                          message = vapply(scores[failed], conditionMessage, character(1))))
}

# The scores of one fold's held-out cells under one template. A fit can fail where a
# whole-trial fit did not (a training table that leaves a start or a chain in trouble);
# it is run once more from the fold's second seed, and a second failure returns the error.
fold_scores <- function(template, k, plan, full) {
  train <- plan$fold_of != k
  for (seed in plan$seeds[k, ]) {
    out <- tryCatch({
      fit <- refit_cells(template, train, seed, plan$run)
      score_heldout(fit, which(!train), full)
    }, error = identity)
    if (!inherits(out, "error")) {
      return(lapply(out, function(x) cbind(fold = rep(k, nrow(x)), x)))
    }
  }
  out
}

# The order in which run_folds() hands its tasks to the workers, two per future: the
# costliest (most terms) with the cheapest, the next costliest with the next cheapest, and
# so on, costliest pairs first. Every future has a fixed cost of its own; pairs of about
# equal cost halve the number of futures and still end together. Draws do not depend on
# the order.
pair_tasks <- function(cost) {
  by_cost <- order(-cost, seq_along(cost))
  n <- length(by_cost)
  half <- n %/% 2L
  paired <- as.vector(rbind(by_cost[seq_len(half)], rev(by_cost)[seq_len(half)]))
  c(paired, if (n %% 2L == 1L) by_cost[half + 1L])
}

# What failed in the fold fits that failed twice, one line each.
failed_lines <- function(failed) {
  which_fit <- if (is.null(failed$n_terms)) "" else paste0(", ", failed$n_terms, " terms")
  lines <- paste0("fold ", failed$fold, which_fit, ": ", gsub("([{}])", "\\1\\1", failed$message))
  stats::setNames(lines, rep("x", length(lines)))
}

# Stop when the fits of every fold failed: nothing is left to score.
stop_if_no_fold <- function(failed, folds) {
  if (length(unique(failed$fold)) < folds) return(invisible())
  cli::cli_abort(c("Every fold's fit failed, from two seeds each.", failed_lines(failed),
                   "i" = "Check the trial with one fit of {.fn fit_ammi} first."),
                 class = "korvane_error_folds", call = korvane_frame())
}

# Tell which folds were left out because their fits failed twice.
warn_failed_folds <- function(failed, folds) {
  if (!nrow(failed)) return(invisible())
  lost <- length(unique(failed$fold))
  cli::cli_warn(c("{lost} of {folds} folds left out: their fits failed, from two seeds \\
                   each. The cells of the other folds are scored.", failed_lines(failed)),
                class = "korvane_warning_folds", call = korvane_frame())
}

# The fold of every cell, with the cells of failed folds counted as not held out.
scored_folds <- function(fold_of, failed) replace(fold_of, fold_of %in% failed, 0L)
