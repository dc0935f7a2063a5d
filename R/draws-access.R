# Draw accessors shared by the summaries, the predictions and the plotting and decision
# layer. Every accessor stacks the kept draws of all chains, chain 1 first, so the first
# dimension is S = chains x kept draws per chain, and labels every genotype and environment
# dimension with the data's own names.

# Stack the per-chain copies of one stored quantity along the draw dimension.
stack_draws <- function(fit, name) {
  parts <- lapply(fit$draws, `[[`, name)
  first <- parts[[1L]]
  if (is.null(dim(first))) {
    return(unlist(parts, use.names = FALSE))
  }
  extent <- dim(first)[-1L]
  rows <- vapply(parts, function(p) dim(p)[1L], integer(1))
  flat <- do.call(rbind, lapply(parts, function(p) {
    matrix(p, nrow = dim(p)[1L], ncol = prod(dim(p)[-1L]))
  }))
  out <- array(flat, dim = c(sum(rows), extent))
  dimnames(out) <- c(list(NULL), dimnames(first)[-1L])
  out
}

label_dims <- function(x, ...) {
  dimnames(x) <- c(list(NULL), list(...))
  x
}

fit_labels <- function(fit) {
  list(genotypes = fit$data$genotypes, environments = fit$data$environments)
}

term_labels <- function(n_terms) {
  if (n_terms > 0L) paste0("PC", seq_len(n_terms)) else character(0)
}

#' Posterior draws of every cell mean
#'
#' @param fit A `korvane_ammi` or `korvane_stability` fit.
#' @return A numeric array `[S, I, J]` of model cell means, labelled by genotype and
#'   environment.
#' @keywords internal
#' @noRd
cell_mean_draws <- function(fit) {
  lab <- fit_labels(fit)
  n_i <- length(lab$genotypes)
  n_j <- length(lab$environments)
  mu <- stack_draws(fit, "mu")
  n_s <- length(mu)
  out <- array(0, dim = c(n_s, n_i, n_j))
  if (inherits(fit, "korvane_ammi")) {
    tau <- matrix(stack_draws(fit, "tau"), n_s, n_i)
    delta <- matrix(stack_draws(fit, "delta"), n_s, n_j)
    n_q <- fit$n_terms
    if (n_q > 0L) {
      lambda <- matrix(stack_draws(fit, "lambda"), n_s, n_q)
      alpha <- array(stack_draws(fit, "alpha"), c(n_s, n_i, n_q))
      gamma <- array(stack_draws(fit, "gamma"), c(n_s, n_j, n_q))
    }
    for (j in seq_len(n_j)) {
      cell <- mu + tau + delta[, j]
      for (q in seq_len(n_q)) {
        cell <- cell + matrix(alpha[, , q], n_s, n_i) * (lambda[, q] * gamma[, j, q])
      }
      out[, , j] <- cell
    }
  } else {
    g <- matrix(stack_draws(fit, "g"), n_s, n_i)
    h <- matrix(stack_draws(fit, "h"), n_s, n_j)
    slope <- 1 + matrix(stack_draws(fit, "b"), n_s, n_i)
    d <- array(stack_draws(fit, "d"), c(n_s, n_i, n_j))
    observed <- fit$data$cell_n > 0
    for (j in seq_len(n_j)) {
      dev <- matrix(d[, , j], n_s, n_i)
      dev[, !observed[, j]] <- 0
      out[, , j] <- mu + g + slope * h[, j] + dev
    }
  }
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
  if (!inherits(fit, "korvane_ammi")) {
    cli::cli_abort("{.arg fit} must be an AMMI or GGE fit from {.fn fit_ammi}.")
  }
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
  keys <- if (inherits(fit, "korvane_ammi")) c("tau", "delta") else c("g", "h")
  list(
    mu = mu,
    genotype = label_dims(matrix(stack_draws(fit, keys[1L]), n_s, length(lab$genotypes)),
                          lab$genotypes),
    environment = label_dims(matrix(stack_draws(fit, keys[2L]), n_s, length(lab$environments)),
                             lab$environments)
  )
}

#' @noRd
stability_draws <- function(fit) {
  if (!inherits(fit, "korvane_stability")) {
    cli::cli_abort("{.arg fit} must be a stability fit from {.fn fit_stability}.")
  }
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

#' @noRd
sigma2_draws <- function(fit) {
  sigma2 <- stack_draws(fit, "sigma2")
  if (inherits(fit, "korvane_ammi") && identical(fit$variance, "environment")) {
    return(label_dims(matrix(sigma2, ncol = length(fit$data$environments)),
                      fit$data$environments))
  }
  as.vector(sigma2)
}
