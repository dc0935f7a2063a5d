# The law of a cell's plots under every stored draw, shared by predict(), loo() and the
# held-out checks. Given a draw, the plots of cell (i, j) are normal around a common
# "line" value with two variance parts: a cell-level spread (the stability models'
# deviation d_ij ~ N(0, sd2_i); an AMMI fit's cell effect r_ij ~ N(0, sigma2_r), none
# without cell effects) and the plot error variance of environment j. Integrating d_ij out
# analytically rather than using its stored draw keeps the same law (the sampler draws d of
# an empty cell from N(0, sd2) given the rest) with less Monte Carlo noise; r_ij is not
# stored at all.

#' Per-draw law of chosen cells, around the part shared by all their plots
#'
#' @param cells 1-based linear cell indices (NULL: every cell of the table).
#' @return A list with `cells`, `line` ([S, C] matrix, one column per cell), `spread`
#'   ([S, I] matrix of the variance of the cell-level deviation, zeros when the model has
#'   none) and `noise` ([S, J] plot error variances).
#' @noRd
cell_law_draws <- function(fit, cells = NULL) UseMethod("cell_law_draws")

#' @exportS3Method
cell_law_draws.korvane_ammi <- function(fit, cells = NULL) {
  cells <- cells %||% seq_along(fit$data$cell_n)
  require_kept(fit, law_groups(fit, "law"), needs = "The predictive law of the cells")
  line <- cell_draws(fit, cells)
  n_s <- nrow(line)
  spread <- if ("cell" %in% fit$random_effects) stack_draws(fit, "sigma2_r") else 0
  list(cells = cells, line = line, spread = matrix(spread, n_s, length(fit$data$genotypes)),
       noise = noise_draws(fit, n_s))
}

#' @exportS3Method
cell_law_draws.korvane_stability <- function(fit, cells = NULL) {
  cells <- cells %||% seq_along(fit$data$cell_n)
  require_kept(fit, law_groups(fit, "law"), needs = "The predictive law of the cells")
  line <- cell_draws(fit, cells, line = TRUE)
  list(cells = cells, line = line, spread = stability_draws(fit)$sd2,
       noise = noise_draws(fit, nrow(line)))
}

# The plot error variance of every environment under every draw, [S, J].
noise_draws <- function(fit, n_s) {
  s2 <- sigma2_draws(fit)
  matrix(s2, n_s, length(fit$data$environments))
}

# The columns of a law's `line` for cells it holds.
law_line <- function(law, cells) {
  law$line[, match(cells, law$cells), drop = FALSE]
}

#' The predictive law of chosen cells, draw by draw
#'
#' For the mean of `n_plots` new plots of each cell (`n_plots = 0` for the cell mean
#' itself): a normal of mean `mean[s, c]` and variance `var[s, c]` under draw s. An observed
#' cell keeps the posterior of its cell-level deviation (part of the cell mean, see
#' observed_deviation()); a cell without plots gets it from its law.
#' @param cells 1-based linear cell indices.
#' @param law The law of (at least) these cells.
#' @noRd
cell_predictive <- function(fit, cells, n_plots = 0, law = cell_law_draws(fit, unique(cells))) {
  observed <- fit$data$cell_n[cells] > 0
  # checked before the law is formed, so that one error names every group needed
  require_kept(fit, c(law_groups(fit, "law"), if (any(observed)) law_groups(fit, "means")),
               needs = "The predictive law of these cells")
  n_s <- nrow(law$line)
  at <- cell_coords(cells, length(fit$data$genotypes))
  mean <- law_line(law, cells)
  spread <- law$spread[, at$gen, drop = FALSE]
  noise <- law$noise[, at$env, drop = FALSE]
  if (any(observed & colSums(spread) > 0)) {
    part <- observed_deviation(fit, cells[observed], mean[, observed, drop = FALSE],
                               spread[, observed, drop = FALSE],
                               noise[, observed, drop = FALSE])
    mean[, observed] <- part$mean
    spread[, observed] <- part$spread
  }
  per_plot <- if (all(n_plots == 0)) 0 else noise / rep(n_plots, each = n_s)
  list(mean = mean, var = spread + per_plot)
}

#' The cell value of observed cells given each draw: its mean and variance about the line
#'
#' @param line,spread,noise [S, C] the line, the variance of the cell-level deviation and
#'   the plot error variance of each cell under each draw.
#' @noRd
observed_deviation <- function(fit, cells, line, spread, noise) {
  UseMethod("observed_deviation")
}

# A stability fit stores the deviations of its observed cells: the cell means hold them.
#' @exportS3Method
observed_deviation.korvane_stability <- function(fit, cells, line, spread, noise) {
  list(mean = cell_draws(fit, cells), spread = 0 * spread)
}

# An AMMI fit does not store its cell effects: given a draw, r_ij of an observed cell is
# normal, the cell mean's deviation from the line shrunk by sigma2_r / (sigma2_r + v),
# v = sigma2_j / n_ij, with variance v times that factor (the law the sampler draws it
# from), so the draws of the law are exact.
#' @exportS3Method
observed_deviation.korvane_ammi <- function(fit, cells, line, spread, noise) {
  n_s <- nrow(line)
  n <- fit$data$cell_n[cells]
  ybar <- rep(fit$data$cell_sum[cells] / n, each = n_s)
  v <- noise / rep(n, each = n_s)
  shrink <- spread / (spread + v)
  list(mean = line + shrink * (ybar - line), spread = shrink * v)
}

# Log density of a cell's n plots (sum `total`, sum of squares `squares`) under each draw,
# for plots N(m, s2) around a cell value that is itself N(line, v): the plots are jointly
# normal with covariance s2 I + v 11', whose determinant is s2^(n-1) (s2 + n v) and whose
# quadratic form splits into the within-cell sum of squares over s2 and the cell mean's
# deviation over s2 / n + v.
cell_log_density <- function(line, spread, noise, n, total, squares) {
  n_s <- nrow(line)
  n <- rep(n, each = n_s)
  ybar <- rep(total, each = n_s) / n
  within <- pmax(rep(squares, each = n_s) - n * ybar^2, 0)
  between <- noise + n * spread
  -0.5 * (n * log(2 * pi) + (n - 1) * log(noise) + log(between) +
            within / noise + n * (ybar - line)^2 / between)
}

# Per-draw log density of the plots of the chosen (observed) cells of `data`, under the
# law of `fit` with the cell-level deviation integrated out. `data` holds the plots
# (cell_sum, cell_ss, cell_n): the fit's own for leave-one-out, the held-out plots in a
# cross-validation fold.
cells_log_lik <- function(fit, cells, data = fit$data, law = cell_law_draws(fit, cells)) {
  at <- cell_coords(cells, length(fit$data$genotypes))
  cell_log_density(law_line(law, cells),
                   law$spread[, at$gen, drop = FALSE], law$noise[, at$env, drop = FALSE],
                   data$cell_n[cells], data$cell_sum[cells], data$cell_ss[cells])
}

# log(mean(exp(x))) of every column, without overflow.
log_mean_exp <- function(x) {
  top <- apply(x, 2L, max)
  top + log(colMeans(exp(x - rep(top, each = nrow(x)))))
}

# The predictive CDF at `y` of every column's equal-weight normal mixture.
mixture_cdf <- function(y, mean, var) {
  colMeans(matrix(stats::pnorm(rep(y, each = nrow(mean)), mean, sqrt(var)), nrow(mean)))
}

# Quantiles of every column's equal-weight mixture of N(mean[s, c], var[s, c]): plain
# sample quantiles where every variance is zero, else a safeguarded Newton search on the
# mixture's CDF inside a bracket that holds the quantile.
mixture_quantiles <- function(mean, var, probs) {
  out <- matrix(NA_real_, length(probs), ncol(mean))
  atoms <- colSums(var) == 0
  if (any(atoms)) {
    out[, atoms] <- apply(mean[, atoms, drop = FALSE], 2L, stats::quantile, probs = probs,
                          names = FALSE)
  }
  if (all(atoms)) return(out)
  m <- mean[, !atoms, drop = FALSE]
  sd <- sqrt(var[, !atoms, drop = FALSE])
  for (k in seq_along(probs)) out[k, !atoms] <- mixture_root(m, sd, probs[k])
  out
}

mixture_root <- function(m, sd, p) {
  n_s <- nrow(m)
  z <- stats::qnorm(p)
  lo <- apply(m + z * sd, 2L, min)
  hi <- apply(m + z * sd, 2L, max)
  x <- colMeans(m + z * sd)
  active <- hi - lo > 0
  for (step in seq_len(200L)) {
    if (!any(active)) break
    a <- which(active)
    u <- (rep(x[a], each = n_s) - m[, a, drop = FALSE]) / sd[, a, drop = FALSE]
    f <- colMeans(matrix(stats::pnorm(u), n_s)) - p
    dens <- colMeans(matrix(stats::dnorm(u), n_s) / sd[, a, drop = FALSE])
    lo[a] <- ifelse(f < 0, x[a], lo[a])
    hi[a] <- ifelse(f > 0, x[a], hi[a])
    done <- abs(f) <= 1e-10 | hi[a] - lo[a] <= 1e-12 * (1 + abs(x[a]))
    newton <- x[a] - f / dens
    inside <- is.finite(newton) & newton > lo[a] & newton < hi[a]
    x[a] <- ifelse(done, x[a], ifelse(inside, newton, (lo[a] + hi[a]) / 2))
    active[a] <- !done
  }
  x
}
