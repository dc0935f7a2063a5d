# What the two samplers of the AMMI family ("augment" and "observed") share: the job
# their routines read, the starting state, the draws of a result, the state a chain
# continues from. Their routines store the same quantities in the same layout.

ammi_setup <- function(fit) {
  data <- fit$data
  list(cell_sum = data$cell_sum, cell_ss = data$cell_ss, cell_n = data$cell_n,
       n_rep = as.integer(data$n_rep), n_terms = as.integer(fit$n_terms),
       hold_tau = !model_info(fit$model)$genotype_effects,
       by_env = identical(fit$variance, "environment"), priors = fit$priors,
       alpha_ref = unname(fit$start$alpha), y_obs = data$y_obs, y_cell = data$y_cell,
       genotypes = data$genotypes, environments = data$environments,
       components = component_names(fit$random_effects))
}

# The variance components of the random effects a fit draws, as its routine names them.
component_names <- function(random) {
  c(genotype = "sigma2_tau", cell = "sigma2_r")[random]
}

ammi_routine_start <- function(init, job) {
  c(list(sigma2 = unname(init$sigma2), lambda = unname(init$lambda),
         alpha = unname(init$alpha), gamma = unname(init$gamma), mu = init$mu,
         tau = unname(init$tau), delta = unname(init$delta)),
    lapply(init[unname(job$components)], unname))
}

# The routine stores the scalars of an iteration in one row: mu, the error variance(s),
# tau (unless held at zero), delta and lambda; the observed-data routine adds the variance
# components of random effects (zeros where they are not drawn).
ammi_parse <- function(job, raw) {
  gl <- job$genotypes
  el <- job$environments
  n_i <- length(gl)
  n_j <- length(el)
  n_q <- job$n_terms
  pcs <- term_labels(n_q)
  scalar <- raw$scalar
  n_k <- nrow(scalar)
  widths <- c(sigma2 = if (job$by_env) n_j else 1L, tau = if (job$hold_tau) 0L else n_i,
              delta = n_j, lambda = n_q)
  before <- 1L + cumsum(widths) - widths
  take <- function(name) scalar[, before[[name]] + seq_len(widths[[name]]), drop = FALSE]
  sigma2 <- take("sigma2")
  tau <- if (job$hold_tau) matrix(0, n_k, n_i) else take("tau")
  delta <- take("delta")
  lambda <- take("lambda")
  components <- raw$components %||% matrix(0, n_k, 2L)
  list(
    mu = scalar[, 1L],
    sigma2 = if (job$by_env) label_dims(sigma2, el) else as.vector(sigma2),
    sigma2_tau = components[, 1L],
    sigma2_r = components[, 2L],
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
  c(list(sigma2 = unname(sigma2), lambda = unname(draws$lambda[row, ]),
         alpha = matrix(draws$alpha[row, , ], n_i, n_q),
         gamma = matrix(draws$gamma[row, , ], n_j, n_q),
         mu = draws$mu[row], tau = unname(draws$tau[row, ]),
         delta = unname(draws$delta[row, ])),
    lapply(draws[unname(job$components)], function(x) x[row]))
}
