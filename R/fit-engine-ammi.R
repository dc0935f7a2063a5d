# The AMMI routine as a chain engine: one call runs a stretch of a chain from a full state,
# its result is turned into labelled draws, and the last stored draw is the state the next
# stretch starts from.

ammi_job <- function(data, n_terms, model, variance, priors, alpha_ref, pointwise) {
  list(kind = "ammi", cell_sum = data$cell_sum, cell_ss = data$cell_ss,
       cell_n = data$cell_n, n_rep = as.integer(data$n_rep), n_terms = as.integer(n_terms),
       hold_tau = identical(model, "gge"), by_env = identical(variance, "environment"),
       priors = priors, alpha_ref = unname(alpha_ref), y_obs = data$y_obs,
       y_cell = data$y_cell, pointwise = isTRUE(pointwise),
       genotypes = data$genotypes, environments = data$environments)
}

ammi_call <- function(job, state, n_iter, keep, pointwise) {
  kor_gibbs(job$cell_sum, job$cell_ss, job$cell_n, job$n_rep, job$n_terms, job$hold_tau,
            job$by_env, job$priors, state, job$alpha_ref, TRUE, as.integer(n_iter),
            as.integer(keep), job$y_obs, job$y_cell, pointwise)
}

ammi_parse <- function(job, raw) {
  gl <- job$genotypes
  el <- job$environments
  n_i <- length(gl)
  n_j <- length(el)
  n_q <- job$n_terms
  pcs <- term_labels(n_q)
  scalar <- raw$scalar
  n_k <- nrow(scalar)
  n_s <- if (job$by_env) n_j else 1L
  col <- 1L
  take <- function(width) {
    cols <- col + seq_len(width)
    col <<- col + width
    scalar[, cols, drop = FALSE]
  }
  sigma2 <- take(n_s)
  tau <- if (job$hold_tau) matrix(0, n_k, n_i) else take(n_i)
  delta <- take(n_j)
  lambda <- take(n_q)
  list(
    mu = scalar[, 1L],
    sigma2 = if (job$by_env) label_dims(sigma2, el) else as.vector(sigma2),
    tau = label_dims(tau, gl),
    delta = label_dims(delta, el),
    lambda = label_dims(lambda, pcs),
    alpha = label_dims(array(raw$alpha, c(n_k, n_i, n_q)), gl, pcs),
    gamma = label_dims(array(raw$gamma, c(n_k, n_j, n_q)), el, pcs),
    deviance = as.vector(raw$deviance)
  )
}

ammi_state <- function(job, draws, row) {
  n_i <- length(job$genotypes)
  n_j <- length(job$environments)
  n_q <- job$n_terms
  sigma2 <- if (job$by_env) draws$sigma2[row, ] else draws$sigma2[row]
  list(sigma2 = unname(sigma2), lambda = unname(draws$lambda[row, ]),
       alpha = matrix(draws$alpha[row, , ], n_i, n_q),
       gamma = matrix(draws$gamma[row, , ], n_j, n_q),
       mu = draws$mu[row], tau = unname(draws$tau[row, ]), delta = unname(draws$delta[row, ]))
}

# The starting state in the form the routine reads.
ammi_routine_start <- function(start) {
  list(sigma2 = unname(start$sigma2), lambda = unname(start$lambda),
       alpha = unname(start$alpha), gamma = unname(start$gamma), mu = start$mu,
       tau = unname(start$tau), delta = unname(start$delta))
}
