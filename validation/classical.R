# Agreement with classical analyses on the soybean trial of Gauch (agridat::gauch.soy):
# 7 genotypes in the 36 environments where every genotype has all 4 replicates, so the
# table is complete and balanced and least squares has its textbook form.
#
#   Rscript validation/classical.R            (R_LIBS pointing at an installed korvane)
#
# With vague priors the posterior means should sit close to the least-squares estimates:
# - AMMI (1 and 2 terms, common error variance): posterior means of the cell means and of
#   the main effects against the least-squares AMMI fit (additive fit plus the leading
#   terms of the singular value decomposition of the interaction);
# - Finlay-Wilkinson: posterior slopes 1 + b_i against the ordinary regression slopes of each
#   genotype's cell means on the environment means.
# Differences are reported in units of posterior standard deviation, into
# validation/results/classical.md.

args <- commandArgs(trailingOnly = FALSE)
file_arg <- sub("^--file=", "", args[grep("^--file=", args)])
here <- if (length(file_arg)) dirname(normalizePath(file_arg)) else "validation"
suppressPackageStartupMessages(library(korvane))

soy <- agridat::gauch.soy
n <- with(soy, tapply(yield, list(gen, env), length))
n[is.na(n)] <- 0
envs <- colnames(n)[colSums(n == 4) == nrow(n)]
soy <- droplevels(soy[soy$env %in% envs, ])
r <- 4
cell_sum <- with(soy, tapply(yield, list(gen, env), sum))
cell_ss <- with(soy, tapply(yield^2, list(gen, env), sum))
cell_n <- with(soy, tapply(yield, list(gen, env), length))
storage.mode(cell_sum) <- storage.mode(cell_ss) <- storage.mode(cell_n) <- "double"
I <- nrow(cell_sum)
J <- ncol(cell_sum)
ybar <- cell_sum / cell_n
stopifnot(all(cell_n == r))

# ---- least squares ------------------------------------------------------------------------

ls_ammi <- function(y, Q) {
  mu <- mean(y)
  tau <- rowMeans(y) - mu
  delta <- colMeans(y) - mu
  z <- y - mu - outer(tau, delta, "+")
  s <- svd(z, nu = Q, nv = Q)
  fit <- mu + outer(tau, delta, "+") + s$u %*% (s$d[seq_len(Q)] * t(s$v))
  list(mu = mu, tau = tau, delta = delta, lambda = s$d[seq_len(Q)], alpha = s$u,
       gamma = s$v, fit = fit)
}

ls_fw <- function(y) {
  e <- colMeans(y) - mean(y)
  apply(y, 1, function(yi) sum((yi - mean(yi)) * e) / sum(e^2))
}

# ---- posterior runs -----------------------------------------------------------------------

n_iter <- 6000
burn <- 1000
keep <- as.integer(seq_len(n_iter) > burn)
vague_ammi <- list(mu_mean = 0, mu_var = 1e10, tau_var = 1e10, delta_var = 1e10,
                   lambda_mean = 0, lambda_var = 1e10, nu = 0.01,
                   tau_mean = rep(0, I), delta_mean = rep(0, J), s2 = 1)

post_ammi <- function(Q) {
  ls <- ls_ammi(ybar, Q)
  resid_ms <- (sum(cell_ss - cell_sum^2 / r) + r * sum((ybar - ls$fit)^2)) / (I * J * r)
  set.seed(100 + Q)
  res <- korvane:::kor_gibbs(cell_sum, cell_ss, cell_n, r, Q, FALSE, FALSE, vague_ammi,
                             list(sigma2 = resid_ms, lambda = ls$lambda, alpha = ls$alpha,
                                  gamma = ls$gamma, mu = ls$mu, tau = ls$tau,
                                  delta = ls$delta),
                             ls$alpha, TRUE, n_iter, keep, numeric(0), integer(0), FALSE)
  sc <- res$scalar
  K <- nrow(sc)
  tau <- sc[, 2 + seq_len(I), drop = FALSE]
  delta <- sc[, 2 + I + seq_len(J), drop = FALSE]
  lambda <- sc[, 2 + I + J + seq_len(Q), drop = FALSE]
  cm <- matrix(sc[, 1], K, I * J)
  for (j in seq_len(J)) {
    for (i in seq_len(I)) {
      g <- rowSums(lambda * matrix(res$alpha[, i, ], K) * matrix(res$gamma[, j, ], K))
      cm[, i + I * (j - 1)] <- cm[, i + I * (j - 1)] + tau[, i] + delta[, j] + g
    }
  }
  list(ls = ls, cell = cm, tau = tau, delta = delta, lambda = lambda)
}

post_fw <- function(model_kind) {
  pri <- list(mu_var = 1e10, g_var = 1e10, h_var = 1e10, b_var = 100, nu = 0.01, s2 = 1,
              nu_d = 0.01, s2_d = 1)
  e <- colMeans(ybar) - mean(ybar)
  set.seed(200 + model_kind)
  res <- korvane:::kor_stab(cell_sum, cell_ss, cell_n, model_kind, pri,
                            list(mu = mean(ybar), sigma2 = 1e4, g = rowMeans(ybar) - mean(ybar),
                                 h = e, b = ls_fw(ybar) - 1,
                                 sd2 = rep(1e4, if (model_kind == 1) 1 else I)),
                            n_iter, keep, numeric(0), integer(0), FALSE)
  1 + res$b
}

# Standardised differences (posterior mean - classical) / posterior sd, and the share of the
# classical values inside the central 90% posterior interval.
compare <- function(draws, classical) {
  m <- colMeans(draws)
  s <- apply(draws, 2, stats::sd)
  q <- apply(draws, 2, stats::quantile, c(0.05, 0.95))
  z <- (m - classical) / s
  c(n = length(classical), max_abs_diff = max(abs(m - classical)),
    max_abs_z = max(abs(z)), mean_abs_z = mean(abs(z)),
    in90 = mean(classical >= q[1, ] & classical <= q[2, ]),
    median_post_sd = stats::median(s))
}

rows <- list()
lam <- character(0)
for (Q in 1:2) {
  p <- post_ammi(Q)
  lam <- c(lam, sprintf("| AMMI%d | %d | %.1f | %.1f | %.1f |", Q, seq_len(Q), p$ls$lambda,
                        colMeans(p$lambda), apply(p$lambda, 2, stats::sd)))
  rows[[sprintf("AMMI%d cell means", Q)]] <- compare(p$cell, as.vector(p$ls$fit))
  rows[[sprintf("AMMI%d genotype effects tau", Q)]] <- compare(p$tau, p$ls$tau)
  rows[[sprintf("AMMI%d environment effects delta", Q)]] <- compare(p$delta, p$ls$delta)
  rows[[sprintf("AMMI%d term sizes lambda", Q)]] <- compare(p$lambda, p$ls$lambda)
}
fw_ls <- ls_fw(ybar)
fw1 <- post_fw(1)
fw3 <- post_fw(3)
rows[["Finlay-Wilkinson slopes (model_kind 1)"]] <- compare(fw1, fw_ls)
rows[["Eberhart-Russell slopes (model_kind 3)"]] <- compare(fw3, fw_ls)

tab <- do.call(rbind, rows)
slopes <- data.frame(genotype = rownames(ybar), classical = fw_ls,
                     posterior_fw = colMeans(fw1), sd_fw = apply(fw1, 2, stats::sd),
                     posterior_er = colMeans(fw3), sd_er = apply(fw3, 2, stats::sd))

out <- c("# Agreement with classical estimates: soybean trial (agridat::gauch.soy)", "",
         sprintf("%d genotypes x %d environments (those with all %d replicates for every genotype), vague priors, %d kept draws after %d warm-up iterations.",
                 I, J, r, n_iter - burn, burn), "",
         "| comparison | n | largest difference | largest difference / posterior sd | mean abs. difference / sd | classical value in 90% interval | median posterior sd |",
         "|---|---|---|---|---|---|---|",
         sprintf("| %s | %d | %.3g | %.3f | %.3f | %.2f | %.3g |", rownames(tab), tab[, "n"],
                 tab[, "max_abs_diff"], tab[, "max_abs_z"], tab[, "mean_abs_z"],
                 tab[, "in90"], tab[, "median_post_sd"]),
         "", "Term sizes: least-squares singular values against the posterior (mean, sd). A singular value of a noisy table also carries noise, most visibly for a weak term; the posterior removes that share, so it lies below the singular value.", "",
         "| model | term | singular value | posterior mean | posterior sd |", "|---|---|---|---|---|", lam,
         "", "Stability slopes 1 + b_i (posterior mean and sd) against the least-squares Finlay-Wilkinson slopes:", "",
         "| genotype | least squares | FW posterior | sd | ER posterior | sd |", "|---|---|---|---|---|---|",
         sprintf("| %s | %.3f | %.3f | %.3f | %.3f | %.3f |", slopes$genotype, slopes$classical,
                 slopes$posterior_fw, slopes$sd_fw, slopes$posterior_er, slopes$sd_er))
dir.create(file.path(here, "results"), showWarnings = FALSE)
writeLines(out, file.path(here, "results", "classical.md"))
cat(out, sep = "\n")
