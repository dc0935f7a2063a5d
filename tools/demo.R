# A small simulated trial through both samplers, with a short summary of what came back.
library(korvane)
set.seed(1)
n_gen <- 6; n_env <- 5; n_rep <- 3
alpha <- qr.Q(qr(cbind(1, matrix(rnorm(n_gen * 2), n_gen))))[, 2:3]
gamma <- qr.Q(qr(cbind(1, matrix(rnorm(n_env * 2), n_env))))[, 2:3]
truth <- 50 + outer(rnorm(n_gen, sd = 3) - 0, rep(1, n_env)) + outer(rep(1, n_gen), rnorm(n_env, sd = 5)) +
  alpha %*% diag(c(8, 4)) %*% t(gamma)
y <- array(rnorm(n_gen * n_env * n_rep, rep(truth, n_rep), 1), c(n_gen, n_env, n_rep))
cell_sum <- apply(y, 1:2, sum); cell_ss <- apply(y^2, 1:2, sum); cell_n <- matrix(n_rep, n_gen, n_env)
y_obs <- as.vector(y); y_cell <- rep(seq_len(n_gen * n_env) - 1L, n_rep)
priors <- list(mu_mean = mean(y), mu_var = 100, tau_var = 100, delta_var = 100,
               lambda_mean = 0, lambda_var = 100, nu = 1, tau_mean = rep(0, n_gen),
               delta_mean = rep(0, n_env), s2 = 1)
inits <- list(sigma2 = 1, lambda = c(8, 4), alpha = alpha, gamma = gamma)
n_iter <- 2000L; keep <- as.integer(seq_len(n_iter) > 1000)
fit <- korvane:::kor_gibbs(cell_sum, cell_ss, cell_n, n_rep, 2L, FALSE, FALSE, priors, inits,
                           alpha, TRUE, n_iter, keep, y_obs, y_cell, TRUE)
cat("AMMI2 on a simulated", n_gen, "x", n_env, "trial:", nrow(fit$scalar), "kept draws\n")
cat("posterior mean of mu:", round(mean(fit$scalar[, 1]), 2), "\n")
cat("posterior mean of sigma2:", round(mean(fit$scalar[, 2]), 3), "(truth 1)\n")
cat("posterior mean of lambda:", round(colMeans(fit$scalar[, ncol(fit$scalar) - 1:0]), 2), "(truth 8, 4)\n")
cat("mean deviance:", round(mean(fit$deviance), 1), "\n")
