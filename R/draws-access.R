# Draw accessors shared by the summaries, the predictions and the plotting and decision
# layer. Every accessor stacks the kept draws of all chains, chain 1 first, so the first
# dimension is S = chains x kept draws per chain, and labels every genotype and environment
# dimension with the data's own names.

# Stack the per-chain copies of one stored quantity along the draw dimension.
stack_draws <- function(fit, name) {
  stack_along_draws(lapply(fit$draws, `[[`, name))
}

fit_labels <- function(fit) {
  list(genotypes = fit$data$genotypes, environments = fit$data$environments)
}

#' Posterior draws of every cell mean
#'
#' @param fit A `korvane_ammi` or `korvane_stability` fit.
#' @return A numeric array `[S, I, J]` of model cell means, labelled by genotype and
#'   environment.
#' @keywords internal
#' @noRd
cell_mean_draws <- function(fit) UseMethod("cell_mean_draws")

#' @exportS3Method
cell_mean_draws.korvane_ammi <- function(fit) {
  mu <- stack_draws(fit, "mu")
  n_s <- length(mu)
  n_i <- length(fit$data$genotypes)
  n_j <- length(fit$data$environments)
  n_q <- fit$n_terms
  tau <- matrix(stack_draws(fit, "tau"), n_s, n_i)
  delta <- matrix(stack_draws(fit, "delta"), n_s, n_j)
  if (n_q > 0L) {
    lambda <- matrix(stack_draws(fit, "lambda"), n_s, n_q)
    alpha <- array(stack_draws(fit, "alpha"), c(n_s, n_i, n_q))
    gamma <- array(stack_draws(fit, "gamma"), c(n_s, n_j, n_q))
  }
  cells <- lapply(seq_len(n_j), function(j) {
    cell <- mu + tau + delta[, j]
    for (q in seq_len(n_q)) {
      cell <- cell + matrix(alpha[, , q], n_s, n_i) * (lambda[, q] * gamma[, j, q])
    }
    cell
  })
  cell_array(fit, cells, n_s)
}

# The deviation d_ij is part of an observed cell's mean; a cell without plots lies on its
# genotype's regression line.
#' @exportS3Method
cell_mean_draws.korvane_stability <- function(fit) {
  mu <- stack_draws(fit, "mu")
  n_s <- length(mu)
  n_i <- length(fit$data$genotypes)
  n_j <- length(fit$data$environments)
  g <- matrix(stack_draws(fit, "g"), n_s, n_i)
  h <- matrix(stack_draws(fit, "h"), n_s, n_j)
  slope <- 1 + matrix(stack_draws(fit, "b"), n_s, n_i)
  d <- array(stack_draws(fit, "d"), c(n_s, n_i, n_j))
  observed <- fit$data$cell_n > 0
  cells <- lapply(seq_len(n_j), function(j) {
    dev <- matrix(d[, , j], n_s, n_i)
    dev[, !observed[, j]] <- 0
    mu + g + slope * h[, j] + dev
  })
  cell_array(fit, cells, n_s)
}

# One [S, I] matrix per environment into the labelled [S, I, J] array.
cell_array <- function(fit, cells, n_s) {
  lab <- fit_labels(fit)
  out <- array(unlist(cells, use.names = FALSE),
               c(n_s, length(lab$genotypes), length(lab$environments)))
  dimnames(out) <- list(NULL, lab$genotypes, lab$environments)
  out
}

#' @noRd
genotype_mean_draws <- function(fit) {
  cm <- cell_mean_draws(fit)
  out <- rowMeans(cm, dims = 2L)
  label_dims(matrix(out, nrow = dim(cm)[1L]), fit$data$genotypes)
}

#' @noRd
environment_mean_draws <- function(fit) {
  cm <- cell_mean_draws(fit)
  out <- rowMeans(aperm(cm, c(1L, 3L, 2L)), dims = 2L)
  label_dims(matrix(out, nrow = dim(cm)[1L]), fit$data$environments)
}

#' @noRd
term_draws <- function(fit) {
  check_fit(fit, "ammi")
  lab <- fit_labels(fit)
  n_q <- fit$n_terms
  pcs <- term_labels(n_q)
  n_s <- length(stack_draws(fit, "mu"))
  list(
    lambda = label_dims(matrix(stack_draws(fit, "lambda"), n_s, n_q), pcs),
    alpha = label_dims(array(stack_draws(fit, "alpha"), c(n_s, length(lab$genotypes), n_q)),
                       lab$genotypes, pcs),
    gamma = label_dims(array(stack_draws(fit, "gamma"), c(n_s, length(lab$environments), n_q)),
                       lab$environments, pcs)
  )
}

#' @noRd
main_effect_draws <- function(fit) {
  lab <- fit_labels(fit)
  mu <- stack_draws(fit, "mu")
  n_s <- length(mu)
  effects <- family_info(fit_family(fit))
  list(
    mu = mu,
    genotype = label_dims(matrix(stack_draws(fit, effects$genotype), n_s,
                                 length(lab$genotypes)), lab$genotypes),
    environment = label_dims(matrix(stack_draws(fit, effects$environment), n_s,
                                    length(lab$environments)), lab$environments)
  )
}

#' @noRd
stability_draws <- function(fit) {
  check_fit(fit, "stability")
  genotypes <- fit$data$genotypes
  n_i <- length(genotypes)
  sigma2 <- stack_draws(fit, "sigma2")
  n_s <- length(sigma2)
  sd2 <- matrix(stack_draws(fit, "sd2"), nrow = n_s)
  if (ncol(sd2) == 1L) sd2 <- sd2[, rep(1L, n_i), drop = FALSE]
  list(
    slope = label_dims(1 + matrix(stack_draws(fit, "b"), n_s, n_i), genotypes),
    sd2 = label_dims(sd2, genotypes),
    sigma2 = sigma2
  )
}

# The error variance draws: a vector, or a draws x environments matrix when every
# environment has its own.
#' @noRd
sigma2_draws <- function(fit) {
  stack_draws(fit, "sigma2")
}

# Which cells of the trial have plots (genotype x environment, labelled), and in how many
# environments each genotype was grown: a ranking means little for a genotype seen in few.
#' @noRd
tested_cells <- function(fit) {
  out <- fit$data$cell_n > 0
  dimnames(out) <- list(fit$data$genotypes, fit$data$environments)
  out
}

#' @noRd
n_tested <- function(fit) rowSums(tested_cells(fit))
