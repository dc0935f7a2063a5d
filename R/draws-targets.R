# Whether the draws of a fit meet its convergence targets: the diagnostics of every
# quantity the summary reports and of every cell mean, from a bounded number of draws per
# chain. The same check decides when an automatic run stops and, at the end of every fit,
# whether the fit warns that it has not converged.

# The draws per chain a check reads: 500, or more where the ESS targets need them (four
# times the target over all chains leaves room to meet it). Fewer would not do for R-hat
# over many cells: the largest R-hat of 20,000 independent quantities from four chains of
# 250 draws is about 1.016.
draws_per_check <- function(control, chains) {
  max(500L, ceiling(4 * max(control$ess_bulk, control$ess_tail, control$cell_ess) / chains))
}

#' The convergence of a fit against the targets of an auto_control()
#'
#' @param screen Cells to check first (those worst at an earlier check of the same run).
#' @return The record a fit keeps as `fit$convergence`: `met`, `reached` (one row per
#'   group and criterion: target, value, worst quantity, met), `worst` (the quantities
#'   furthest from their targets), the numbers of quantities, how the cells were checked;
#'   and for the automatic run `mixed`, `ratio` (how far the draws are from the targets, as
#'   a share of the window they need) and `screen` (the cells to check first next time).
#' @noRd
check_convergence <- function(fit, control, screen = integer(0)) {
  thinned <- thin_draws(fit, draws_per_check(control, fit$chains))
  main <- convergence_diagnostics(unclass(main_draws(thinned)))
  cells <- if (checks_cells(fit)) check_cells(thinned, control, screen)
  params_met <- meets_targets(main, control, "parameters")
  # the summary reads every draw: once the thinned draws meet the targets, its
  # parameters are checked on all of them
  if (params_met && (is.null(cells) || cells$met) && n_draws(thinned) < n_draws(fit)) {
    main <- convergence_diagnostics(unclass(main_draws(fit)))
  }
  reached <- rbind(target_rows(main, "parameters", control),
                   if (!is.null(cells)) target_rows(cells$diag, "cells", control))
  scored <- rbind(shortfall(main, control, "parameters"),
                  if (!is.null(cells)) shortfall(cells$diag, control, "cells"))
  scored <- scored[order(-scored$shortfall), , drop = FALSE]
  list(met = all(reached$met), reached = reached, targets = unclass(control),
       worst = utils::head(scored[scored$shortfall > 1, , drop = FALSE], 5L),
       n_parameters = nrow(main), n_cells = if (!is.null(cells)) cells$n else 0L,
       cells_checked = if (is.null(cells)) "none" else if (cells$all) "all" else "screened",
       draws = n_draws(thinned) %/% fit$chains,
       mixed = !isTRUE(max(scored$rhat, na.rm = TRUE) > control$mixed_rhat),
       ratio = min(1 / scored$shortfall, na.rm = TRUE),
       screen = if (!is.null(cells)) cells$screen else integer(0))
}

# What a fit keeps of a check: all but the automatic run's working fields.
convergence_record <- function(check) {
  if (is.null(check)) return(NULL)
  check[setdiff(names(check), c("mixed", "ratio", "screen"))]
}

# Whether a fit keeps what its cell means are formed from.
checks_cells <- function(fit) all(is_kept(law_groups(fit, "means"), fit))

# The targets of a group ("parameters" or "cells") as R-hat, bulk ESS, tail ESS.
group_targets <- function(control, group) {
  if (group == "cells") {
    c(rhat = control$cell_rhat, bulk = control$cell_ess, tail = control$cell_ess)
  } else {
    c(rhat = control$rhat, bulk = control$ess_bulk, tail = control$ess_tail)
  }
}

meets_targets <- function(diag, control, group) {
  t <- group_targets(control, group)
  all(diag$rhat <= t[["rhat"]], diag$ess_bulk >= t[["bulk"]], diag$ess_tail >= t[["tail"]],
      na.rm = TRUE)
}

# The worst value of each criterion of a group, the quantity that has it and whether it
# meets its target.
target_rows <- function(diag, group, control) {
  t <- group_targets(control, group)
  worst <- function(x, pick) {
    ok <- !is.na(x)
    if (!any(ok)) return(list(value = NA_real_, variable = NA_character_))
    k <- which(ok)[pick(x[ok])]
    list(value = x[k], variable = diag$variable[k])
  }
  rhat <- worst(diag$rhat, which.max)
  bulk <- worst(diag$ess_bulk, which.min)
  tail <- worst(diag$ess_tail, which.min)
  data.frame(group = group, criterion = c("R-hat", "bulk ESS", "tail ESS"),
             target = unname(t), value = c(rhat$value, bulk$value, tail$value),
             worst = c(rhat$variable, bulk$variable, tail$variable),
             met = c(isTRUE(rhat$value <= t[["rhat"]]), isTRUE(bulk$value >= t[["bulk"]]),
                     isTRUE(tail$value >= t[["tail"]])),
             stringsAsFactors = FALSE)
}

# How far each quantity is from its group's targets: the largest of target / ESS (bulk and
# tail) and (R-hat^2 - 1) / (target^2 - 1), each of which is about the factor by which the
# number of draws would have to grow (R-hat^2 - 1 falls as 1 / ESS); above 1 a target is
# missed.
shortfall <- function(diag, control, group) {
  t <- group_targets(control, group)
  by_rhat <- (diag$rhat^2 - 1) / (t[["rhat"]]^2 - 1)
  score <- pmax(t[["bulk"]] / diag$ess_bulk, t[["tail"]] / diag$ess_tail, by_rhat,
                na.rm = TRUE)
  data.frame(variable = diag$variable, rhat = diag$rhat, ess_bulk = diag$ess_bulk,
             ess_tail = diag$ess_tail, shortfall = ifelse(is.finite(score), score, 0),
             stringsAsFactors = FALSE)
}

# The cell means' diagnostics. The cells of `screen` and an evenly spaced sample of the
# others (as many again, at least 1000) come first, and all cells are checked only when
# these meet the targets: a check of a run that is still far from them then costs a few
# thousand cells, whatever the size of the trial. Returns the diagnostics of the cells
# furthest from their targets (`diag`), whether they meet them, whether all cells were
# checked, and the 500 worst cells, to screen first next time.
check_cells <- function(fit, control, screen) {
  n <- length(fit$data$cell_n)
  sample <- sort(unique(c(screen, round(seq(1, n, length.out = min(n, max(1000L,
                                                                      length(screen))))))))
  diag <- if (length(sample) < n) cell_diagnostics(fit, sample, control)
  all <- is.null(diag) || meets_targets(diag, control, "cells")
  if (all) diag <- cell_diagnostics(fit, seq_len(n), control)
  list(diag = diag, met = meets_targets(diag, control, "cells"), all = all, n = n,
       screen = attr(diag, "cells"))
}

# The diagnostics of the worst of `cells` (at most 500, furthest from the targets first), a
# block of cells at a time without holding the draws of all of them at once; attribute
# "cells" holds their indices.
cell_diagnostics <- function(fit, cells, control, most = 500L) {
  parts <- lapply(cell_blocks(fit, cells), function(block) {
    diag <- convergence_diagnostics(cell_mean_cube(fit, block))
    diag$cell <- block
    diag$score <- shortfall(diag, control, "cells")$shortfall
    utils::head(diag[order(-diag$score), , drop = FALSE], most)
  })
  all <- do.call(rbind, parts)
  all <- utils::head(all[order(-all$score), , drop = FALSE], most)
  out <- all[c("variable", "rhat", "ess_bulk", "ess_tail")]
  rownames(out) <- NULL
  structure(out, cells = all$cell)
}

# A fit with at most `most` evenly spaced draws per chain (the last among them): a check
# then costs the same however long the chains are, and thinning does not raise the
# effective sample size of positively correlated draws, so targets met by the thinned
# draws hold for all of them.
thin_draws <- function(fit, most) {
  kept <- length(fit$draws[[1L]]$mu)
  if (kept <= most) return(fit)
  rows <- unique(round(seq(kept / most, kept, length.out = most)))
  fit$draws <- lapply(fit$draws, function(chain) lapply(chain, slice_draws, rows = rows))
  fit
}

# Chosen cell means as an array [iteration, chain, cell].
cell_mean_cube <- function(fit, cells) {
  kept <- length(fit$draws[[1L]]$mu)
  at <- cell_coords(cells, length(fit$data$genotypes))
  names <- sprintf("cell[%s,%s]", fit$data$genotypes[at$gen], fit$data$environments[at$env])
  array(cell_draws(fit, cells), c(kept, fit$chains, length(cells)),
        dimnames = list(NULL, NULL, names))
}
