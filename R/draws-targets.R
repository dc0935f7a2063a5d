# Whether the draws of a fit meet the targets of an automatic run: the convergence
# diagnostics of every quantity the summary reports and of every cell mean, from a bounded
# number of draws per chain, a block of cells at a time.

# The convergence of every quantity the summary reports and of every cell mean, against
# the targets.
auto_check <- function(fit, control) {
  most <- max(500L, ceiling(4 * max(control$ess_bulk, control$ess_tail) / fit$chains))
  thinned <- thin_draws(fit, most)
  main <- convergence_diagnostics(unclass(main_draws(thinned)))
  cells <- cell_diagnostics(thinned)
  # the summary reads every draw: once the thinned draws meet the targets, its
  # parameters are checked on all of them
  if (meets_targets(rbind(main, cells), control) &&
      length(thinned$draws[[1L]]$mu) < length(fit$draws[[1L]]$mu)) {
    main <- convergence_diagnostics(unclass(main_draws(fit)))
  }
  diag <- rbind(main, cells)
  worst <- function(x, pick) {
    ok <- !is.na(x)
    if (!any(ok)) return(list(value = NA_real_, variable = NA_character_))
    k <- which(ok)[pick(x[ok])]
    list(value = x[k], variable = diag$variable[k])
  }
  rhat <- worst(diag$rhat, which.max)
  bulk <- worst(diag$ess_bulk, which.min)
  tail <- worst(diag$ess_tail, which.min)
  reached <- data.frame(
    criterion = c("R-hat", "bulk ESS", "tail ESS"),
    target = c(control$rhat, control$ess_bulk, control$ess_tail),
    value = c(rhat$value, bulk$value, tail$value),
    worst = c(rhat$variable, bulk$variable, tail$variable),
    stringsAsFactors = FALSE)
  reached$met <- c(isTRUE(rhat$value <= control$rhat), isTRUE(bulk$value >= control$ess_bulk),
                   isTRUE(tail$value >= control$ess_tail))
  ratio <- min(diag$ess_bulk / control$ess_bulk, diag$ess_tail / control$ess_tail,
               na.rm = TRUE)
  list(reached = reached, met = all(reached$met),
       n_quantities = nrow(main) + attr(cells, "n_quantities"),
       mixed = !isTRUE(rhat$value > control$mixed_rhat),
       ess_ratio = if (is.finite(ratio)) ratio else NA_real_)
}

meets_targets <- function(diag, control) {
  all(diag$rhat <= control$rhat, diag$ess_bulk >= control$ess_bulk,
      diag$ess_tail >= control$ess_tail, na.rm = TRUE)
}

# A fit with at most `most` evenly spaced draws per chain (the last among them): a check
# then costs the same however long the chains are, and thinning does not raise the
# effective sample size of positively correlated draws, so targets met by the thinned
# draws hold for all of them. Four times the targets' ESS in all chains leaves room to
# meet them.
thin_draws <- function(fit, most) {
  kept <- length(fit$draws[[1L]]$mu)
  if (kept <= most) return(fit)
  rows <- unique(round(seq(kept / most, kept, length.out = most)))
  fit$draws <- lapply(fit$draws, function(chain) lapply(chain, slice_draws, rows = rows))
  fit
}

# The diagnostics of the cell means that decide a check: those of the cells worst by each
# criterion (the first of equals), a block of cells at a time, and (attribute
# "n_quantities") how many cells were checked. The worst values, the targets met and the
# smallest ESS ratio are those of all cells, without holding all their draws at once.
cell_diagnostics <- function(fit) {
  n_cells <- length(fit$data$cell_n)
  worst <- lapply(cell_blocks(fit, seq_len(n_cells)), function(cells) {
    diag <- convergence_diagnostics(cell_mean_cube(fit, cells))
    picks <- c(which.max(diag$rhat), which.min(diag$ess_bulk), which.min(diag$ess_tail))
    diag[sort(unique(picks)), , drop = FALSE]
  })
  none <- data.frame(variable = character(0), rhat = numeric(0), ess_bulk = numeric(0),
                     ess_tail = numeric(0), stringsAsFactors = FALSE)
  out <- do.call(rbind, c(list(none), worst))
  structure(out, n_quantities = n_cells)
}

# Chosen cell means as an array [iteration, chain, cell].
cell_mean_cube <- function(fit, cells) {
  kept <- length(fit$draws[[1L]]$mu)
  at <- cell_coords(cells, length(fit$data$genotypes))
  names <- sprintf("cell[%s,%s]", fit$data$genotypes[at$gen], fit$data$environments[at$env])
  array(cell_draws(fit, cells), c(kept, fit$chains, length(cells)),
        dimnames = list(NULL, NULL, names))
}
