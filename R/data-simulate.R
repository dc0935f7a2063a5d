#' Simulate an unbalanced multi-environment trial with known parameters
#'
#' Draws a long-format trial (one row per plot) from one of the models korvane fits, and
#' returns the parameters that generated it, so that the analysis of the simulated data
#' can be checked against the truth. Plots can be lost at random and whole
#' genotype-by-environment cells can be absent, as in real trials.
#'
#' **AMMI** (`model = "ammi"`): the plot yield of genotype i in environment j is
#' `mu + tau_i + delta_j + sum_k lambda_k alpha_ik gamma_jk + r_ij + e`, with `e ~ N(0,
#' sigma2_j)` and cell effects `r_ij ~ N(0, cell_sd^2)` (none by default). `tau` and `delta` sum to zero, `lambda` is strictly decreasing and
#' positive, and the columns of `alpha` (I x Q) and of `gamma` (J x Q) are
#' orthonormal and sum to zero. **GGE** (`model = "gge"`): the same with `tau` zero, the
#' terms carrying the genotype main effects, so the columns of `gamma` are orthonormal
#' but not centred (`genotype_sd` is not used).
#'
#' **Stability models** (`"eberhart_russell"`, `"finlay_wilkinson"`, `"shukla"`): the
#' yield is `mu + g_i + slope_i h_j + d_ij + e`, with `d_ij ~ N(0, sd2_i)` the deviation
#' of the cell from the genotype's regression line and `e ~ N(0, sigma2)`. `g`, `h` and
#' the slope deviations `slope - 1` sum to zero. Shukla's model holds every slope at one
#' (`slope_sd` is not used); Finlay-Wilkinson's has one deviation variance shared by all
#' genotypes (`deviation_sd` one value, `sd2` one number).
#'
#' @param n_genotypes,n_environments Numbers of genotypes (I) and environments
#'   (J), at least 2 each.
#' @param n_replicates Planned number of plots per cell.
#' @param model A model of [fit_ammi()] (`"ammi"`, the default, or `"gge"`) or of
#'   [fit_stability()] (`"eberhart_russell"`, `"finlay_wilkinson"` or `"shukla"`).
#' @param n_terms Number of multiplicative terms Q of an AMMI or GGE truth; at most
#'   `min(I, J) - 1` for AMMI and `min(I - 1, J)` for GGE.
#' @param lambda Term sizes (length `n_terms`, strictly decreasing, positive).
#'   Default: evenly spaced from `2 * sqrt(I * J)` down to `2 * sqrt(I * J) / Q`, terms
#'   clearly larger than the noise.
#' @param sigma Error standard deviation: one value (common error variance) or
#'   one per environment (AMMI and GGE).
#' @param mu Grand mean.
#' @param genotype_sd,environment_sd Standard deviations of the main effects.
#' @param cell_sd Standard deviation of the cell effects of an AMMI truth, the
#'   interaction beyond its terms.
#' @param slope_sd Standard deviation of the slopes around 1 (stability models).
#' @param deviation_sd Standard deviations of the deviations from regression,
#'   one value or one per genotype (stability models).
#' @param missing_plots Fraction of the plots of present cells that are lost
#'   (each present cell keeps at least one plot).
#' @param absent_cells Fraction of genotype-by-environment cells that are absent
#'   altogether (every genotype and environment keeps at least two cells).
#' @param seed Optional integer seed. The trial is drawn with R's default generator
#'   kinds, so a seed gives the same trial in any session, and the caller's
#'   random-number state and kind are restored afterwards.
#'
#' @return A data frame with columns `genotype`, `environment` (factors),
#'   `replicate` (integer) and `yield`, with attribute `"truth"`: a list with the
#'   model, the parameters named as above (`r`, the cell effects, when `cell_sd > 0`) and
#'   `cell_mean`, the I x J matrix of true cell means (labelled; with the cell effects).
#' @examples
#' trial <- simulate_trial(6, 8, n_terms = 2, missing_plots = 0.1, seed = 1)
#' head(trial)
#' attr(trial, "truth")$lambda
#' stab <- simulate_trial(5, 10, model = "eberhart_russell", seed = 2)
#' round(attr(stab, "truth")$slope, 2)
#' @export
simulate_trial <- function(n_genotypes = 8, n_environments = 10, n_replicates = 3,
                           model = "ammi", n_terms = 2, lambda = NULL,
                           sigma = 1, mu = 100, genotype_sd = 2, environment_sd = 5,
                           slope_sd = 0.2, deviation_sd = 1, missing_plots = 0,
                           absent_cells = 0, seed = NULL, cell_sd = 0) {
  model <- check_choice(model, model_table$model, "model")
  settings <- as.list(environment())
  check_simulation(settings)
  check_simulation_memory(n_genotypes, n_environments, n_replicates, absent_cells)
  n_i <- as.integer(n_genotypes)
  n_j <- as.integer(n_environments)
  with_seed(seed, {
    truth <- truth_simulators[[family_of_model(model)]](n_i, n_j, settings,
                                                        model_info(model))
    present <- choose_present_cells(n_i, n_j, absent_cells)
    plots <- present_plots(present, n_replicates)
    plots <- drop_plots(plots, missing_plots)
    truth$present <- present
    trial_from_truth(truth, plots, model)
  })
}

# The arguments of simulate_trial(), as a list.
check_simulation <- function(a, call = parent.frame()) {
  info <- model_info(a$model)
  check_count(a$n_genotypes, "n_genotypes", min = 2L, call = call)
  check_count(a$n_environments, "n_environments", min = 2L, call = call)
  check_count(a$n_replicates, "n_replicates", min = 1L, call = call)
  check_fraction(a$missing_plots, "missing_plots", call = call)
  check_fraction(a$absent_cells, "absent_cells", call = call)
  by_environment <- if (info$family == "ammi") a$n_environments
  check_positive(a$sigma, "sigma", lengths = c(1L, by_environment), call = call)
  check_number(a$mu, "mu", call = call)
  for (arg in c("genotype_sd", "environment_sd", "slope_sd", "cell_sd")) {
    check_number(a[[arg]], arg, min = 0, call = call)
  }
  if (info$family == "ammi") {
    check_count(a$n_terms, "n_terms", min = 0L, call = call)
    largest <- min(a$n_genotypes - 1L, a$n_environments - isTRUE(info$genotype_effects))
    if (a$n_terms > largest) {
      cli::cli_abort(c("{.arg n_terms} is too large for a {a$n_genotypes} x \
                        {a$n_environments} trial.",
                       i = "Use at most {largest} term{?s}."), call = call)
    }
  } else {
    by_genotype <- if (info$deviation == "genotype") a$n_genotypes
    check_positive(a$deviation_sd, "deviation_sd", lengths = c(1L, by_genotype),
                   allow_zero = TRUE, call = call)
  }
  if (!is.null(a$seed)) check_count(a$seed, "seed", min = 0L, call = call)
}

# One row per plot, yields drawn around the true cell means, with the labelled truth.
trial_from_truth <- function(truth, plots, model) {
  n_i <- nrow(truth$present)
  n_j <- ncol(truth$present)
  genotypes <- sprintf(paste0("G%0", nchar(n_i), "d"), seq_len(n_i))
  environments <- sprintf(paste0("E%0", nchar(n_j), "d"), seq_len(n_j))
  plots <- plots[order(plots$environment, plots$replicate, plots$genotype), , drop = FALSE]
  sd_plot <- sqrt(rep_len(truth$sigma2, n_j))[plots$environment]
  mean_plot <- truth$cell_mean[cbind(plots$genotype, plots$environment)]
  out <- data.frame(
    genotype = factor(genotypes[plots$genotype], levels = genotypes),
    environment = factor(environments[plots$environment], levels = environments),
    replicate = as.integer(plots$replicate),
    yield = stats::rnorm(nrow(plots), mean_plot, sd_plot)
  )
  rownames(out) <- NULL
  attr(out, "truth") <- c(list(model = model), label_truth(truth, genotypes, environments))
  out
}

# The truth of an AMMI or GGE model. GGE holds the genotype effects at zero and its
# environment scores are not centred; the draws of an AMMI truth come in the same order.
simulate_ammi_truth <- function(n_i, n_j, a, info) {
  n_terms <- a$n_terms
  lambda <- a$lambda
  if (is.null(lambda)) {
    top <- 2 * sqrt(n_i * n_j)
    lambda <- top * (n_terms - seq_len(n_terms) + 1) / max(n_terms, 1)
  }
  if (length(lambda) != n_terms || !is.numeric(lambda) || any(!is.finite(lambda)) ||
      any(lambda <= 0) || any(diff(lambda) >= 0)) {
    cli::cli_abort(c("{.arg lambda} must hold {n_terms} positive, strictly decreasing value{?s}.",
                     i = "Leave it {.code NULL} for a default."))
  }
  effects <- isTRUE(info$genotype_effects)
  alpha <- centred_orthonormal(n_i, n_terms)
  gamma <- centred_orthonormal(n_j, n_terms, centred = effects)
  tau <- if (effects) centre(stats::rnorm(n_i, 0, a$genotype_sd)) else numeric(n_i)
  delta <- centre(stats::rnorm(n_j, 0, a$environment_sd))
  interaction <- alpha %*% (lambda * t(gamma))
  cell_mean <- a$mu + outer(tau, delta, "+") + interaction
  truth <- list(mu = a$mu, tau = tau, delta = delta, lambda = as.numeric(lambda),
                alpha = alpha, gamma = gamma, sigma2 = a$sigma^2, cell_mean = cell_mean)
  # drawn after everything else, so that a seed gives the same trial without them
  if (a$cell_sd > 0) {
    truth$r <- matrix(stats::rnorm(n_i * n_j, 0, a$cell_sd), n_i, n_j)
    truth$cell_mean <- cell_mean + truth$r
  }
  truth
}

# The truth of a stability model: slopes held at one where the model has none, one
# deviation variance where the model shares it.
simulate_stability_truth <- function(n_i, n_j, a, info) {
  g <- centre(stats::rnorm(n_i, 0, a$genotype_sd))
  h <- centre(stats::rnorm(n_j, 0, a$environment_sd))
  slope <- if (isTRUE(info$slopes)) 1 + centre(stats::rnorm(n_i, 0, a$slope_sd)) else
    rep(1, n_i)
  sd2 <- if (info$deviation == "genotype") rep_len(a$deviation_sd, n_i)^2 else a$deviation_sd^2
  d <- matrix(stats::rnorm(n_i * n_j, 0, rep(sqrt(rep_len(sd2, n_i)), n_j)), n_i, n_j)
  cell_mean <- a$mu + g + outer(slope, h) + d
  list(mu = a$mu, g = g, h = h, slope = slope, sd2 = sd2, d = d, sigma2 = a$sigma^2,
       cell_mean = cell_mean)
}

# The truth of each family of models.
truth_simulators <- list(ammi = simulate_ammi_truth, stability = simulate_stability_truth)

# Random directions made orthogonal to each other and, when `centred`, to the constant
# vector. The Q factor of normal columns is uniformly oriented only once each column takes
# the sign that makes R's diagonal positive (Mezzadri 2007, "How to generate random
# matrices from the classical compact groups"); Householder QR alone fixes the sign of
# every column's first entry.
centred_orthonormal <- function(n, q, centred = TRUE) {
  if (q == 0L) return(matrix(0, n, 0))
  x <- matrix(stats::rnorm(n * q), n, q)
  if (centred) x <- sweep(x, 2, colMeans(x))
  dec <- qr(x)
  sweep(qr.Q(dec), 2, sign(diag(qr.R(dec))), "*")
}

# Absent cells are chosen one at a time, skipping any cell whose loss would leave its
# genotype or environment with fewer than two cells: such a trial could not estimate
# an interaction for that row or column at all. The cells left in each row and column are
# counted as cells go, so the choice costs O(IJ) (breeding trials reach millions of cells).
choose_present_cells <- function(n_i, n_j, fraction) {
  present <- matrix(TRUE, n_i, n_j)
  n_drop <- floor(fraction * n_i * n_j)
  if (n_drop == 0) return(present)
  in_row <- rep(n_j, n_i)
  in_col <- rep(n_i, n_j)
  dropped <- 0
  order <- sample.int(n_i * n_j)
  at <- cell_coords(order, n_i)
  for (k in seq_along(order)) {
    cell <- order[k]
    i <- at$gen[k]
    j <- at$env[k]
    if (in_row[i] > 2L && in_col[j] > 2L) {
      present[cell] <- FALSE
      in_row[i] <- in_row[i] - 1L
      in_col[j] <- in_col[j] - 1L
      dropped <- dropped + 1
      if (dropped >= n_drop) break
    }
  }
  present
}

# The planned plots of the present cells, genotype fastest, then environment, then
# replicate.
present_plots <- function(present, n_replicates) {
  cells <- which(present)
  n_i <- nrow(present)
  data.frame(genotype = rep((cells - 1L) %% n_i + 1L, n_replicates),
             environment = rep((cells - 1L) %/% n_i + 1L, n_replicates),
             replicate = rep(seq_len(n_replicates), each = length(cells)))
}

# The memory a simulated trial takes at its peak: the truth's genotype x environment
# tables (cell means, their parts, the present cells and their random order) and the
# planned plots of the present cells with the trial's columns. Refused like a fit that
# would not fit (see check_memory()).
check_simulation_memory <- function(n_i, n_j, n_rep, absent, call = parent.frame()) {
  cells <- n_i * n_j
  plots <- (cells - floor(absent * cells)) * n_rep
  bytes <- 56 * cells + 96 * plots
  limit <- memory_limit()
  if (bytes <= limit$bytes) return(invisible(bytes))
  cli::cli_abort(c(
    "This trial would take about {format_bytes(bytes)} of memory to simulate, more than \\
     the {format_bytes(limit$bytes)} {limit$why}.",
    "i" = "{format_count(n_i)} genotypes x {format_count(n_j)} environments \\
           ({format_count(cells)} cells) and {format_count(plots)} planned plots.",
    "i" = paste0("Simulate fewer genotypes, environments or replicates, or ", limit$raise,
                 ".")), call = call)
}

# Plots lost at random, every present cell keeping one plot or more; the plots left in
# each cell are counted by an integer cell index (a lookup by name would cost O(cells)).
drop_plots <- function(plots, fraction) {
  n_drop <- floor(fraction * nrow(plots))
  if (n_drop == 0) return(plots)
  key <- plots$genotype + max(plots$genotype) * (plots$environment - 1)
  cell <- match(key, unique(key))
  keep <- rep(TRUE, nrow(plots))
  left <- tabulate(cell)
  dropped <- 0
  for (p in sample.int(nrow(plots))) {
    if (left[cell[p]] > 1) {
      keep[p] <- FALSE
      left[cell[p]] <- left[cell[p]] - 1
      dropped <- dropped + 1
      if (dropped >= n_drop) break
    }
  }
  plots[keep, , drop = FALSE]
}

label_truth <- function(truth, genotypes, environments) {
  by_genotype <- c("tau", "g", "slope", "sd2")
  by_environment <- c("delta", "h")
  for (nm in intersect(names(truth), by_genotype)) {
    if (length(truth[[nm]]) == length(genotypes)) names(truth[[nm]]) <- genotypes
  }
  for (nm in intersect(names(truth), by_environment)) names(truth[[nm]]) <- environments
  if (length(truth$sigma2) == length(environments) && length(environments) > 1) {
    names(truth$sigma2) <- environments
  }
  if (!is.null(truth$alpha)) {
    terms <- sprintf("PC%d", seq_len(ncol(truth$alpha)))
    dimnames(truth$alpha) <- list(genotypes, terms)
    dimnames(truth$gamma) <- list(environments, terms)
    names(truth$lambda) <- terms
  }
  for (nm in intersect(names(truth), c("d", "r", "cell_mean", "present"))) {
    dimnames(truth[[nm]]) <- list(genotypes, environments)
  }
  truth
}
