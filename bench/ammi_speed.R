# Iterations per second of the augmenting sampler on a 7 x 55 trial with 4 replicates and two
# terms, in each variance mode. Run with the package installed:
#   Rscript bench/ammi_speed.R
library(korvane)
set.seed(1)
I <- 7; J <- 55; r <- 4; Q <- 2
y <- array(rnorm(I * J * r, outer(seq_len(I), seq_len(J), "+") / 3), c(I, J, r))
cell_sum <- apply(y, 1:2, sum); cell_ss <- apply(y^2, 1:2, sum); cell_n <- matrix(r, I, J)
scores <- function(n) qr.Q(qr(cbind(1, matrix(rnorm(n * Q), n))))[, 2:(Q + 1)]
priors <- list(mu_mean = 0, mu_var = 100, tau_var = 10, delta_var = 10, lambda_mean = 0,
               lambda_var = 100, nu = 1, tau_mean = rep(0, I), delta_mean = rep(0, J), s2 = 1)
n_iter <- 5000L
for (by_col in c(FALSE, TRUE)) {
  inits <- list(sigma2 = rep(1, if (by_col) J else 1), lambda = c(2, 1), alpha = scores(I),
                gamma = scores(J))
  time <- system.time(korvane:::kor_gibbs(cell_sum, cell_ss, cell_n, r, Q, FALSE, by_col,
                                          priors, inits, inits$alpha, TRUE, n_iter,
                                          rep(1L, n_iter), numeric(0), integer(0), FALSE))
  cat(sprintf("%-16s %8.0f iterations per second\n",
              if (by_col) "per-column mode" else "common mode", n_iter / time[["elapsed"]]))
}
