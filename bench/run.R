# Benchmark of korvane's two samplers. Run from the repository root, with korvane
# installed (R_LIBS pointing at its library):
#
#   Rscript bench/run.R            # full run, about 25 minutes (most of it JAGS)
#   Rscript bench/run.R --quick    # short run, for development
#   (--max-i=N drops the sizes above N and moves sections 2 and 6 to I = N; --no-jags
#   skips section 5; --jags-only runs section 5 alone)
#
# It prints, in one process:
#   1. CPU seconds per iteration of the augmenting sampler (common and per-environment variances)
#      and of the stability sampler (model kinds 1, 2, 3) for I = 50 ... 1600 genotypes,
#      J = 40 environments, Q = 3 terms, the fitted growth exponent in I (100 to 1600), and
#      each routine's ratio to the floor;
#   2. the same at I = 1000, J = 50, Q = 3;
#   3. the per-environment mode at trial shapes (7 x 55 Q4, 9 x 20 Q2, 20 x 400 Q3,
#      1000 x 50 Q3): its ratio to the common mode and to the floor, and the share the
#      per-observation statistics add to an iteration of either mode;
#   4. the growth exponent in J at I = 20, Q = 3, J = 50 ... 400;
#   5. bulk effective samples per second against the AMMI model as a practitioner writes it
#      in JAGS, on the soybean trial agridat::gauch.soy, Q = 2 and 4, both variance modes,
#      for the (worst) error variance, the last term size and the worst cell mean;
#   6. peak memory of one run of each routine at I = 1600.
#
# The floor is the work no implementation of an iteration can avoid: the same number of
# variates from the host generator and the passes over the I x J table that the iteration's
# updates need (a pass is a fused pair of matrix-vector products), measured in this process
# by bench/floor.cpp. Ratios, not absolute times, are what compare across machines. This is
# a report, not a test: nothing here passes or fails.

suppressPackageStartupMessages({
  library(korvane)
})

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
jags_only <- "--jags-only" %in% args
max_i <- as.numeric(sub("^--max-i=", "", grep("^--max-i=", args, value = TRUE)))
if (!length(max_i)) max_i <- Inf
script_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})

cat("korvane benchmark", if (quick) "(quick)" else "", "\n")
cat(format(Sys.time()), "| R", R.version$major, ".", R.version$minor,
    "| korvane", as.character(utils::packageVersion("korvane")), "\n\n", sep = "")

suppressMessages(Rcpp::sourceCpp(file.path(script_dir, "floor.cpp"), rebuild = FALSE,
                                 showOutput = FALSE))

cpu <- function(expr) {
  t0 <- proc.time()
  force(expr)
  t1 <- proc.time()
  sum((t1 - t0)[c("user.self", "sys.self")])
}

# ---- data and settings --------------------------------------------------------------

# A complete trial simulated from an AMMI model: I genotypes, J environments, r replicates.
sim_trial <- function(I, J, Q, r = 2, seed = 1) {
  set.seed(seed)
  centre_orth <- function(n, q) qr.Q(qr(cbind(1, matrix(rnorm(n * q), n))))[, 1 + seq_len(q), drop = FALSE]
  alpha <- centre_orth(I, Q)
  gamma <- centre_orth(J, Q)
  lambda <- sqrt(I * J) * rev(seq_len(Q)) / Q
  tau <- rnorm(I); tau <- tau - mean(tau)
  delta <- rnorm(J, 0, 2); delta <- delta - mean(delta)
  m <- 10 + outer(tau, delta, "+") + alpha %*% (lambda * t(gamma))
  y <- array(rnorm(I * J * r, rep(m, r), 1), c(I, J, r))
  list(I = I, J = J, Q = Q, r = r, cell_sum = apply(y, 1:2, sum),
       cell_ss = apply(y^2, 1:2, sum), cell_n = matrix(r, I, J),
       alpha = alpha, gamma = gamma, lambda = lambda,
       y_obs = as.vector(y), y_cell = rep(seq_len(I * J) - 1L, r))
}

ammi_priors <- function(I, J) {
  list(mu_mean = 0, mu_var = 1e6, tau_var = 100, delta_var = 100, lambda_mean = 0,
       lambda_var = 1e4, nu = 0.002, tau_mean = numeric(I), delta_mean = numeric(J), s2 = 1)
}

stab_priors <- function() {
  list(mu_var = 1e6, g_var = 100, h_var = 100, b_var = 1, nu = 0.002, s2 = 1,
       nu_d = 0.002, s2_d = 0.1)
}

run_augment <- function(tr, by_col, n_iter, keep = rep(1L, n_iter), Q = tr$Q, inits = NULL,
                     pointwise = FALSE) {
  if (is.null(inits)) {
    inits <- list(sigma2 = rep(1, if (by_col) tr$J else 1), lambda = tr$lambda[seq_len(Q)],
                  alpha = tr$alpha[, seq_len(Q), drop = FALSE],
                  gamma = tr$gamma[, seq_len(Q), drop = FALSE])
  }
  y_obs <- if (pointwise) tr$y_obs else numeric(0)
  y_cell <- if (pointwise) tr$y_cell else integer(0)
  korvane:::kor_gibbs(tr$cell_sum, tr$cell_ss, tr$cell_n, as.integer(tr$r), as.integer(Q),
                      FALSE, by_col, ammi_priors(tr$I, tr$J), inits, matrix(0, 0, 0), FALSE,
                      as.integer(n_iter), as.integer(keep), y_obs, y_cell, pointwise)
}

run_stab <- function(tr, kind, n_iter, keep = rep(1L, n_iter)) {
  I <- tr$I; J <- tr$J
  inits <- list(mu = 0, sigma2 = 1, g = numeric(I), h = numeric(J), b = numeric(I),
                sd2 = rep(0.1, if (kind == 1) 1 else I))
  korvane:::kor_stab(tr$cell_sum, tr$cell_ss, tr$cell_n, as.integer(kind), stab_priors(),
                     inits, as.integer(n_iter), as.integer(keep), numeric(0), integer(0), FALSE)
}

# Host variates per iteration (a beta or chi-square variate counts as one; von
# Mises-Fisher draws take about one rejection trial, Bingham slice steps about three
# uniforms and one exponential per coordinate) and passes over the table:
#   AMMI common: row and column means 1, two products per term, residual sum 1, fitted
#     values and deviance of the stored iteration 1                        -> 2Q + 3
#   AMMI per column: residual table and its weighted row means 1, column means 1, per
#     term: partial residual with E h 1, E' alpha 1, removal of the new term 1; residual
#     sums 1, stored iteration 1                                           -> 3Q + 4
#   stability: weights 1, then one pass for each of mu, g, h (and b) since each needs the
#     one drawn before it, d with its normals 1, residual sum 1, deviance 1 -> 7 (+1 with b)
work_ammi <- function(I, J, Q, by_col) {
  if (by_col) {
    list(variates = (I - 1) + J + Q * (1 + (I - Q + 2) + 4 * (J - Q)) + J, passes = 3 * Q + 4)
  } else {
    list(variates = 1 + (I - 1) + (J - 1) + Q * (1 + (I - Q + 2) + (J - Q + 2)) + 1,
         passes = 2 * Q + 3)
  }
}
work_stab <- function(I, J, kind) {
  b <- kind != 2
  list(variates = 1 + (I - 1) + (J - 1) + b * (I - 1) + I * J + 1 + (if (kind == 1) 1 else I),
       passes = 7 + b)
}

routines <- list(
  list(name = "ammi common", run = function(tr, n) run_augment(tr, FALSE, n),
       work = function(tr) work_ammi(tr$I, tr$J, tr$Q, FALSE)),
  list(name = "ammi by col", run = function(tr, n) run_augment(tr, TRUE, n),
       work = function(tr) work_ammi(tr$I, tr$J, tr$Q, TRUE)),
  list(name = "stab kind 1", run = function(tr, n) run_stab(tr, 1L, n),
       work = function(tr) work_stab(tr$I, tr$J, 1L)),
  list(name = "stab kind 2", run = function(tr, n) run_stab(tr, 2L, n),
       work = function(tr) work_stab(tr$I, tr$J, 2L)),
  list(name = "stab kind 3", run = function(tr, n) run_stab(tr, 3L, n),
       work = function(tr) work_stab(tr$I, tr$J, 3L))
)

# Seconds per iteration of a routine and of its floor: pilot runs size runs of about
# `budget` CPU seconds; routine and floor are then timed alternately, three times each, and
# the best of each is kept, so that both meet the same load (the machine may be shared).
budget <- if (quick) 0.15 else 0.6
measure <- function(fun, tr, w) {
  fun(2L)
  pilot <- max(cpu(fun(5L)) / 5, 1e-6)
  n <- as.integer(min(5000, max(5, round(budget / pilot))))
  f_pilot <- max(floor_seconds(tr$cell_sum, w$variates, w$passes, 5L), 1e-7)
  n_f <- as.integer(min(20000, max(5, round(budget / f_pilot))))
  s <- f <- Inf
  for (rep in 1:3) {
    s <- min(s, cpu(fun(n)) / n)
    f <- min(f, floor_seconds(tr$cell_sum, w$variates, w$passes, n_f))
  }
  c(sec = s, floor = f)
}

if (!jags_only) {
  # ---- 1. growth in I ------------------------------------------------------------------

  sizes <- c(50, 100, 200, 400, 800, 1600)
  sizes <- sizes[sizes <= max_i]
  J <- 40
  Q <- 3
  res <- NULL
  for (I in sizes) {
    tr <- sim_trial(I, J, Q)
    for (rt in routines) {
      m <- measure(function(n) rt$run(tr, n), tr, rt$work(tr))
      res <- rbind(res, data.frame(routine = rt$name, I = I, sec = m[["sec"]], floor = m[["floor"]]))
    }
  }

  cat("1. Seconds per iteration (CPU), J = 40, Q = 3; in brackets the ratio to the floor\n\n")
  tab <- reshape(res[, c("routine", "I", "sec")], idvar = "routine", timevar = "I",
                 direction = "wide")
  fmt_cell <- function(s, f) sprintf("%9.2e [%4.1f]", s, s / f)
  header <- sprintf("%-12s %s   %s", "routine",
                    paste(sprintf("%16s", paste0("I=", sizes)), collapse = ""), "exponent")
  cat(header, "\n")
  expo <- c()
  for (rt in routines) {
    d <- res[res$routine == rt$name, ]
    fit <- d[d$I >= 100, ]
    b <- unname(coef(lm(log(sec) ~ log(I), data = fit))[2])
    expo[rt$name] <- b
    cat(sprintf("%-12s %s   %8.2f\n", rt$name,
                paste(sprintf("%16s", fmt_cell(d$sec, d$floor)), collapse = ""), b))
  }
  fl <- res[res$routine == "ammi common", ]
  cat(sprintf("%-12s %s\n", "floor (ammi)",
              paste(sprintf("%16s", sprintf("%9.2e", fl$floor)), collapse = "")))
  fl <- res[res$routine == "stab kind 3", ]
  cat(sprintf("%-12s %s\n", "floor (stab)",
              paste(sprintf("%16s", sprintf("%9.2e", fl$floor)), collapse = "")))
  cat("\nGrowth exponent: slope of log(seconds per iteration) on log(I), I = 100 ... 1600.\n\n")

  # ---- 2. the target size ----------------------------------------------------------------

  i_target <- min(1000, max_i)
  cat(sprintf("2. I = %d, J = 50, Q = 3\n\n", i_target))
  tr <- sim_trial(i_target, 50, 3)
  cat(sprintf("%-12s %12s %12s %8s\n", "routine", "sec/iter", "floor", "ratio"))
  target <- NULL
  for (rt in routines) {
    m <- measure(function(n) rt$run(tr, n), tr, rt$work(tr))
    s <- m[["sec"]]
    f <- m[["floor"]]
    target <- rbind(target, data.frame(routine = rt$name, sec = s, floor = f))
    cat(sprintf("%-12s %12.3e %12.3e %8.2f\n", rt$name, s, f, s / f))
  }
  cat("\n")

  # ---- 3. per-environment variances at trial shapes --------------------------------------

  # Seconds per iteration of two runs timed alternately (three rounds, best of each), so that
  # both meet the same load: their ratio is what counts on a shared machine.
  measure_pair <- function(fa, fb, rounds = 3) {
    fa(2L)
    fb(2L)
    size <- function(f) as.integer(min(20000, max(5, round(budget / max(cpu(f(5L)) / 5, 1e-6)))))
    na <- size(fa)
    nb <- size(fb)
    a <- b <- Inf
    for (rep in seq_len(rounds)) {
      a <- min(a, cpu(fa(na)) / na)
      b <- min(b, cpu(fb(nb)) / nb)
    }
    c(a = a, b = b)
  }

  shapes <- list(c(7, 55, 4), c(9, 20, 2), c(20, 400, 3), c(1000, 50, 3))
  shapes <- Filter(function(sh) sh[1] <= max_i, shapes)
  cat("3. Per-environment variances at trial shapes (r = 2, every iteration kept): CPU seconds\n")
  cat("   per iteration of both modes, the ratio per-environment / common (timed alternately)\n")
  cat("   and each mode's ratio to its floor; then the share the per-observation statistics\n")
  cat("   (pointwise = TRUE, every iteration) add to an iteration of each mode\n\n")
  cat(sprintf("%-14s %11s %11s %8s %8s %8s %10s %10s\n", "I x J, Q", "by env", "common",
              "ratio", "floor x", "floor x", "stats env", "stats com"))
  shape_res <- NULL
  for (sh in shapes) {
    tr <- sim_trial(sh[1], sh[2], sh[3])
    pair <- measure_pair(function(n) run_augment(tr, TRUE, n), function(n) run_augment(tr, FALSE, n))
    f_by <- measure(function(n) run_augment(tr, TRUE, n), tr, work_ammi(tr$I, tr$J, tr$Q, TRUE))
    f_co <- measure(function(n) run_augment(tr, FALSE, n), tr, work_ammi(tr$I, tr$J, tr$Q, FALSE))
    # The statistics' share is a small difference of two timings: more rounds.
    st_by <- measure_pair(function(n) run_augment(tr, TRUE, n, pointwise = TRUE),
                          function(n) run_augment(tr, TRUE, n), rounds = 7)
    st_co <- measure_pair(function(n) run_augment(tr, FALSE, n, pointwise = TRUE),
                          function(n) run_augment(tr, FALSE, n), rounds = 7)
    row <- data.frame(shape = sprintf("%d x %d, Q%d", sh[1], sh[2], sh[3]), by = pair[["a"]],
                      common = pair[["b"]], ratio = pair[["a"]] / pair[["b"]],
                      floor_by = f_by[["sec"]] / f_by[["floor"]],
                      floor_co = f_co[["sec"]] / f_co[["floor"]],
                      stats_by = st_by[["a"]] / st_by[["b"]] - 1,
                      stats_co = st_co[["a"]] / st_co[["b"]] - 1)
    shape_res <- rbind(shape_res, row)
    cat(sprintf("%-14s %11.3e %11.3e %8.1f %8.1f %8.1f %9.0f%% %9.0f%%\n", row$shape, row$by,
                row$common, row$ratio, row$floor_by, row$floor_co, 100 * row$stats_by,
                100 * row$stats_co))
  }
  cat("\n")

  # ---- 4. growth in the number of environments -------------------------------------------

  j_sizes <- c(50, 100, 200, 400)
  cat("4. Growth in J, I = 20, Q = 3: CPU seconds per iteration, and the fitted exponent\n\n")
  cat(sprintf("%-12s %s   %s\n", "routine", paste(sprintf("%11s", paste0("J=", j_sizes)),
                                                    collapse = ""), "exponent"))
  j_res <- NULL
  for (J_ in j_sizes) {
    tr <- sim_trial(20, J_, 3)
    pair <- measure_pair(function(n) run_augment(tr, TRUE, n), function(n) run_augment(tr, FALSE, n))
    j_res <- rbind(j_res, data.frame(J = J_, by = pair[["a"]], common = pair[["b"]]))
  }
  j_expo <- c(by = unname(coef(lm(log(by) ~ log(J), data = j_res))[2]),
              common = unname(coef(lm(log(common) ~ log(J), data = j_res))[2]))
  cat(sprintf("%-12s %s   %8.2f\n", "ammi by env", paste(sprintf("%11.3e", j_res$by), collapse = ""),
              j_expo[["by"]]))
  cat(sprintf("%-12s %s   %8.2f\n\n", "ammi common",
              paste(sprintf("%11.3e", j_res$common), collapse = ""), j_expo[["common"]]))

}

# ---- 5. effective samples per second against JAGS -----------------------------------

soy_trial <- function() {
  d <- agridat::gauch.soy
  d$yield <- d$yield / 1000
  g <- as.integer(d$gen); e <- as.integer(d$env)
  I <- nlevels(d$gen); J <- nlevels(d$env)
  cs <- matrix(0, I, J); css <- matrix(0, I, J); cn <- matrix(0, I, J)
  for (a in seq_len(nrow(d))) {
    cs[g[a], e[a]] <- cs[g[a], e[a]] + d$yield[a]
    css[g[a], e[a]] <- css[g[a], e[a]] + d$yield[a]^2
    cn[g[a], e[a]] <- cn[g[a], e[a]] + 1
  }
  list(I = I, J = J, r = 4L, cell_sum = cs, cell_ss = css, cell_n = cn, y = d$yield,
       gen = g, env = e)
}

# Starting values from the least-squares AMMI fit of the observed cell means.
ls_start <- function(tr, Q, by_env) {
  m <- ifelse(tr$cell_n > 0, tr$cell_sum / pmax(tr$cell_n, 1), NA)
  m[is.na(m)] <- mean(m, na.rm = TRUE)
  inter <- sweep(sweep(m, 1, rowMeans(m)), 2, colMeans(m)) + mean(m)
  s <- svd(inter)
  list(sigma2 = rep(0.1, if (by_env) tr$J else 1), lambda = s$d[seq_len(Q)],
       alpha = s$u[, seq_len(Q), drop = FALSE], gamma = s$v[, seq_len(Q), drop = FALSE],
       mean = mean(m))
}

# The practitioner's JAGS model (jags_model()), shared with bench/sparse.R.
source(file.path(script_dir, "jags_model.R"))

# Bulk ESS of the worst error variance, of the last term size and of the worst cell mean.
ess_summary <- function(sigma2, lambda_q, cells) {
  c(sigma2 = min(apply(as.matrix(sigma2), 2, posterior::ess_bulk)),
    lambda = posterior::ess_bulk(lambda_q),
    cell = min(apply(cells, 2, posterior::ess_bulk)))
}

# The soybean trial has cells with fewer than r = 4 plots, so fit_ammi()'s default sampler
# there is the observed-data one (with its core move); the augmenting one is run as well.
korvane_soy <- function(tr, Q, by_env, n_burn, n_keep, sampler = c("observed", "augment")) {
  sampler <- match.arg(sampler)
  I <- tr$I; J <- tr$J
  start <- ls_start(tr, Q, by_env)
  start$mean <- NULL
  set.seed(11)
  keep <- c(rep(0L, n_burn), rep(1L, n_keep))
  n_iter <- as.integer(n_burn + n_keep)
  t <- cpu(out <- if (sampler == "augment") {
    run_augment(tr, by_env, n_iter, keep, Q = Q, inits = start)
  } else {
    korvane:::kor_observed(tr$cell_sum, tr$cell_ss, tr$cell_n, as.integer(Q), FALSE, by_env,
                           ammi_priors(I, J), start, matrix(0, 0, 0), FALSE, n_iter,
                           as.integer(keep), numeric(0), integer(0), FALSE)
  })
  sc <- out$scalar
  s <- if (by_env) J else 1
  mu <- sc[, 1]; tau <- sc[, 1 + s + seq_len(I)]; delta <- sc[, 1 + s + I + seq_len(J)]
  lam <- sc[, 1 + s + I + J + seq_len(Q), drop = FALSE]
  cells <- matrix(0, n_keep, I * J)
  for (j in seq_len(J)) {
    for (i in seq_len(I)) {
      inter <- rowSums(lam * matrix(out$alpha[, i, ], n_keep) * matrix(out$gamma[, j, ], n_keep))
      cells[, i + I * (j - 1)] <- mu + tau[, i] + delta[, j] + inter
    }
  }
  list(t = t, ess = ess_summary(sc[, 1 + seq_len(s)], lam[, Q], cells))
}

jags_soy <- function(tr, Q, by_env, n_burn, n_keep) {
  I <- tr$I; J <- tr$J
  start <- ls_start(tr, Q, by_env)
  sq <- sqrt(start$lambda)
  data <- list(y = tr$y, gen = tr$gen, env = tr$env, N = length(tr$y), I = I, J = J, Q = Q)
  jinits <- list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 7, mu = start$mean,
                 prec = 1 / start$sigma2, tau_raw = numeric(I), delta_raw = numeric(J),
                 u_raw = sweep(start$alpha, 2, sq, "*"), v_raw = sweep(start$gamma, 2, sq, "*"))
  jc <- cpu(model <- rjags::jags.model(textConnection(jags_model(by_env)), data = data,
                                       inits = jinits, n.chains = 1,
                                       n.adapt = if (quick) 100 else 500, quiet = TRUE))
  t <- cpu({
    update(model, n_burn, progress.bar = "none")
    samp <- rjags::coda.samples(model, c("sigma2", "mu", "tau", "delta", "u", "v"), n_keep,
                                progress.bar = "none")
  })
  sm <- as.matrix(samp[[1]])
  col <- function(name) sm[, grep(paste0("^", name, "(\\[|$)"), colnames(sm)), drop = FALSE]
  u <- col("u"); v <- col("v"); tau <- col("tau"); delta <- col("delta"); mu <- col("mu")[, 1]
  cells <- matrix(0, n_keep, I * J)
  lam_q <- numeric(n_keep)
  for (k in seq_len(n_keep)) {
    inter <- matrix(u[k, ], I) %*% t(matrix(v[k, ], J))
    lam_q[k] <- svd(inter, 0, 0)$d[Q]
    cells[k, ] <- as.vector(mu[k] + outer(tau[k, ], delta[k, ], "+") + inter)
  }
  list(t = t, compile = jc, ess = ess_summary(col("sigma2"), lam_q, cells))
}

ess_section <- function() {
  if (!requireNamespace("rjags", quietly = TRUE) || !requireNamespace("agridat", quietly = TRUE) ||
      !requireNamespace("posterior", quietly = TRUE)) {
    cat("5. skipped: rjags, agridat or posterior is not installed\n\n")
    return(NULL)
  }
  suppressMessages(library(rjags))
  tr <- soy_trial()
  # Slowly mixing quantities get biased-low ESS estimates from short chains; 5000 kept draws
  # keep that bias small for both samplers.
  n_burn <- if (quick) 200 else 1000
  n_keep <- if (quick) 400 else 5000
  cat(sprintf("5. Bulk ESS per second on agridat::gauch.soy (I = %d, J = %d, up to r = 4, %d\n",
              tr$I, tr$J, length(tr$y)))
  cat(sprintf("   observations): %d burn-in and %d kept draws each, the same least-squares start;\n",
              n_burn, n_keep))
  cat("   CPU seconds of the whole korvane call against JAGS's burn-in and sampling (its\n")
  cat("   compilation and adaptation not counted). sigma2: the worst environment's in the\n")
  cat("   per-environment mode; lambda_Q: the last term size; cell: the worst cell mean\n\n")
  cat(sprintf("%-24s %9s %9s %9s %9s %11s %11s %11s\n", "model", "CPU s", "ESS s2",
              "ESS lamQ", "ESS cell", "ESS/s s2", "ESS/s lamQ", "ESS/s cell"))
  out <- NULL
  for (cfg in list(c(2, 0), c(2, 1), c(4, 0), c(4, 1))) {
    Q <- cfg[1]; by_env <- cfg[2] == 1
    label <- sprintf("Q = %d, %s", Q, if (by_env) "per environment" else "common")
    k <- korvane_soy(tr, Q, by_env, n_burn, n_keep, "observed")
    a <- korvane_soy(tr, Q, by_env, n_burn, n_keep, "augment")
    j <- jags_soy(tr, Q, by_env, n_burn, n_keep)
    for (x in list(list("korvane", k), list("korv. augm.", a), list("JAGS", j))) {
      e <- x[[2]]$ess
      cat(sprintf("%-24s %9.2f %9.0f %9.0f %9.0f %11.1f %11.1f %11.1f\n",
                  paste(x[[1]], label, sep = ", "), x[[2]]$t, e[1], e[2], e[3],
                  e[1] / x[[2]]$t, e[2] / x[[2]]$t, e[3] / x[[2]]$t))
    }
    ratio <- (k$ess / k$t) / (j$ess / j$t)
    ratio_a <- (a$ess / a$t) / (j$ess / j$t)
    cat(sprintf("%-24s ESS/s ratio: sigma2 %.0fx, lambda_Q %.0fx, worst cell %.0fx (JAGS compile %.1f s)\n",
                "", ratio[1], ratio[2], ratio[3], j$compile))
    cat(sprintf("%-24s augmenting sampler: sigma2 %.0fx, lambda_Q %.0fx, worst cell %.0fx\n",
                "", ratio_a[1], ratio_a[2], ratio_a[3]))
    out <- rbind(out, data.frame(Q = Q, by_env = by_env, sigma2 = ratio[1], lambda = ratio[2],
                                 cell = ratio[3]))
  }
  cat("\n")
  out
}
ess_ratio <- if ("--no-jags" %in% args) NULL else ess_section()

if (!jags_only) {
  # ---- 6. peak memory ------------------------------------------------------------------

  status_kb <- function(key) {
    s <- readLines("/proc/self/status")
    as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(paste0("^", key, ":"), s, value = TRUE)))
  }
  # Peak resident memory of one call above the resident memory before it; writing 5 to
  # clear_refs resets the high-water mark (Linux).
  peak_mb <- function(fun) {
    gc()
    can_reset <- tryCatch({
      writeLines("5", "/proc/self/clear_refs")
      TRUE
    }, error = function(e) FALSE, warning = function(w) FALSE)
    base <- status_kb("VmRSS")
    if (!can_reset) base <- status_kb("VmHWM")
    gc(reset = TRUE)
    out <- fun()
    g <- gc()
    c(rss = (status_kb("VmHWM") - base) / 1024, r_heap = sum(g[, ncol(g)]) ,
      result = as.numeric(object.size(out)) / 2^20)
  }
  i_mem <- min(1600, max_i)
  cat(sprintf("6. Peak memory, one call at I = %d, J = 40, Q = 3, 100 iterations all kept\n\n",
              i_mem))
  tr <- sim_trial(i_mem, 40, 3)
  cat(sprintf("%-12s %18s %18s %14s\n", "routine", "peak RSS rise MB", "R heap max MB",
              "result MB"))
  for (rt in routines) {
    p <- peak_mb(function() rt$run(tr, 100L))
    cat(sprintf("%-12s %18.1f %18.1f %14.1f\n", rt$name, p[1], p[2], p[3]))
  }
  cat(sprintf("(an I x I matrix of doubles at I = %d is %.1f MB)\n", i_mem, 8 * i_mem^2 / 2^20))
  cat(sprintf("process peak resident memory: %.0f MB\n\n", status_kb("VmHWM") / 1024))

}

# ---- summary -------------------------------------------------------------------------

cat("Targets\n")
if (!jags_only) {
  cat(sprintf("  growth exponent <= 1.2 (I = 100 ... 1600): %s\n",
              paste(sprintf("%s %.2f", names(expo), expo), collapse = ", ")))
  cat(sprintf("  within 3x of the floor at I = 1000, J = 50, Q = 3: %s\n",
              paste(sprintf("%s %.2f", target$routine, target$sec / target$floor),
                    collapse = ", ")))
  sr <- function(x) shape_res[startsWith(shape_res$shape, x), ]
  if (!is.null(shape_res)) {
    cat(sprintf("  per-environment / common per iteration: %s (goals <= 8, 60, 1.6 at 7 x 55 Q4, 20 x 400 Q3, 1000 x 50 Q3)\n",
                paste(sprintf("%s %.1f", shape_res$shape, shape_res$ratio), collapse = ", ")))
    cat(sprintf("  per-observation statistics add (per-environment / common mode): %s (goal <= 25%%)\n",
                paste(sprintf("%s %.0f%% / %.0f%%", shape_res$shape, 100 * shape_res$stats_by,
                              100 * shape_res$stats_co), collapse = ", ")))
  }
  cat(sprintf("  growth exponent in J at I = 20, Q = 3, J = 50 ... 400: per environment %.2f (goal <= 2.1), common %.2f\n",
              j_expo[["by"]], j_expo[["common"]]))
}
if (!is.null(ess_ratio)) {
  for (k in seq_len(nrow(ess_ratio))) {
    e <- ess_ratio[k, ]
    cat(sprintf("  JAGS, Q = %d, %s: ESS/s ratio sigma2 %.0fx, lambda_Q %.0fx, worst cell %.0fx\n",
                e$Q, if (e$by_env) "per environment" else "common", e$sigma2, e$lambda, e$cell))
  }
  cat("  goals: worst cell >= 20x at Q = 4 per environment, >= 50x at Q = 2 common\n")
}
