# Benchmark of korvane's two samplers. Run from the repository root, with korvane
# installed (R_LIBS pointing at its library):
#
#   Rscript bench/run.R            # full run, about 15 minutes
#   Rscript bench/run.R --quick    # short run, for development
#   (--max-i=N drops the sizes above N and moves sections 2 and 4 to I = N; --no-jags
#   skips section 3)
#
# It prints, in one process:
#   1. CPU seconds per iteration of the AMMI sampler (common and per-column variances) and of
#      the stability sampler (model kinds 1, 2, 3) for I = 50 ... 1600 genotypes, J = 40
#      environments, Q = 3 terms, the fitted growth exponent in I (100 to 1600), and each
#      routine's ratio to the floor;
#   2. the same at I = 1000, J = 50, Q = 3;
#   3. bulk effective samples per second against an AMMI model written in JAGS, on the
#      soybean trial agridat::gauch.soy, for the error variance and the worst cell mean;
#   4. peak memory of one run of each routine at I = 1600.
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
       alpha = alpha, gamma = gamma, lambda = lambda)
}

ammi_priors <- function(I, J) {
  list(mu_mean = 0, mu_var = 1e6, tau_var = 100, delta_var = 100, lambda_mean = 0,
       lambda_var = 1e4, nu = 0.002, tau_mean = numeric(I), delta_mean = numeric(J), s2 = 1)
}

stab_priors <- function() {
  list(mu_var = 1e6, g_var = 100, h_var = 100, b_var = 1, nu = 0.002, s2 = 1,
       nu_d = 0.002, s2_d = 0.1)
}

run_ammi <- function(tr, by_col, n_iter, keep = rep(1L, n_iter), Q = tr$Q, inits = NULL) {
  if (is.null(inits)) {
    inits <- list(sigma2 = rep(1, if (by_col) tr$J else 1), lambda = tr$lambda[seq_len(Q)],
                  alpha = tr$alpha[, seq_len(Q), drop = FALSE],
                  gamma = tr$gamma[, seq_len(Q), drop = FALSE])
  }
  korvane:::kor_gibbs(tr$cell_sum, tr$cell_ss, tr$cell_n, as.integer(tr$r), as.integer(Q),
                      FALSE, by_col, ammi_priors(tr$I, tr$J), inits, matrix(0, 0, 0), FALSE,
                      as.integer(n_iter), as.integer(keep), numeric(0), integer(0), FALSE)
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
  list(name = "ammi common", run = function(tr, n) run_ammi(tr, FALSE, n),
       work = function(tr) work_ammi(tr$I, tr$J, tr$Q, FALSE)),
  list(name = "ammi by col", run = function(tr, n) run_ammi(tr, TRUE, n),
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

# ---- 3. effective samples per second against JAGS -----------------------------------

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
ls_start <- function(tr, Q) {
  m <- ifelse(tr$cell_n > 0, tr$cell_sum / pmax(tr$cell_n, 1), NA)
  m[is.na(m)] <- mean(m, na.rm = TRUE)
  inter <- sweep(sweep(m, 1, rowMeans(m)), 2, colMeans(m)) + mean(m)
  s <- svd(inter)
  list(sigma2 = 0.1, lambda = s$d[seq_len(Q)], alpha = s$u[, seq_len(Q), drop = FALSE],
       gamma = s$v[, seq_len(Q), drop = FALSE])
}

jags_ammi <- "
model {
  for (n in 1:N) {
    y[n] ~ dnorm(m[gen[n], env[n]], prec)
  }
  for (i in 1:I) {
    for (j in 1:J) {
      m[i, j] <- mu + tau[i] + delta[j] + lambda[1] * alpha1[i] * gamma1[j] +
                 lambda[2] * alpha2[i] * gamma2[j]
    }
  }
  mu ~ dnorm(0, 1.0E-6)
  for (i in 1:I) { tau_raw[i] ~ dnorm(0, 0.01) }
  for (j in 1:J) { delta_raw[j] ~ dnorm(0, 0.01) }
  for (i in 1:I) { tau[i] <- tau_raw[i] - mean(tau_raw[]) }
  for (j in 1:J) { delta[j] <- delta_raw[j] - mean(delta_raw[]) }

  # Scores: normal raw vectors, centred and orthonormalised by Gram-Schmidt.
  for (i in 1:I) { ar1[i] ~ dnorm(0, 1)  ar2[i] ~ dnorm(0, 1) }
  for (j in 1:J) { gr1[j] ~ dnorm(0, 1)  gr2[j] ~ dnorm(0, 1) }
  for (i in 1:I) { ac1[i] <- ar1[i] - mean(ar1[]) }
  for (i in 1:I) { alpha1[i] <- ac1[i] / sqrt(inprod(ac1[], ac1[])) }
  for (i in 1:I) { ac2[i] <- ar2[i] - mean(ar2[]) }
  for (i in 1:I) { ao2[i] <- ac2[i] - inprod(ac2[], alpha1[]) * alpha1[i] }
  for (i in 1:I) { alpha2[i] <- ao2[i] / sqrt(inprod(ao2[], ao2[])) }
  for (j in 1:J) { gc1[j] <- gr1[j] - mean(gr1[]) }
  for (j in 1:J) { gamma1[j] <- gc1[j] / sqrt(inprod(gc1[], gc1[])) }
  for (j in 1:J) { gc2[j] <- gr2[j] - mean(gr2[]) }
  for (j in 1:J) { go2[j] <- gc2[j] - inprod(gc2[], gamma1[]) * gamma1[j] }
  for (j in 1:J) { gamma2[j] <- go2[j] / sqrt(inprod(go2[], go2[])) }

  # Term sizes: half-normal, sorted so that the first is the larger.
  for (k in 1:2) { lraw[k] ~ dnorm(0, 1.0E-4) T(0, ) }
  lambda[1] <- max(lraw[1], lraw[2])
  lambda[2] <- min(lraw[1], lraw[2])

  prec ~ dgamma(0.001, 0.001)
  sigma2 <- 1 / prec
}
"

ess_section <- function() {
  if (!requireNamespace("rjags", quietly = TRUE) || !requireNamespace("agridat", quietly = TRUE) ||
      !requireNamespace("posterior", quietly = TRUE)) {
    cat("3. skipped: rjags, agridat or posterior is not installed\n\n")
    return(NULL)
  }
  tr <- soy_trial()
  Q <- 2
  # JAGS needs about 0.1 s per iteration here: keep its run to a few minutes.
  n_burn <- if (quick) 200 else 1000
  n_keep <- if (quick) 400 else 2000
  I <- tr$I; J <- tr$J
  start <- ls_start(tr, Q)

  set.seed(11)
  keep <- c(rep(0L, n_burn), rep(1L, n_keep))
  kt <- cpu(out <- run_ammi(tr, FALSE, n_burn + n_keep, keep, Q = Q, inits = start))
  sc <- out$scalar
  k_sigma2 <- sc[, 2]
  mu <- sc[, 1]; tau <- sc[, 2 + seq_len(I)]; delta <- sc[, 2 + I + seq_len(J)]
  lam <- sc[, 2 + I + J + seq_len(Q), drop = FALSE]
  cells <- matrix(0, n_keep, I * J)
  for (j in seq_len(J)) {
    for (i in seq_len(I)) {
      inter <- rowSums(lam * out$alpha[, i, , drop = TRUE] * out$gamma[, j, , drop = TRUE])
      cells[, i + I * (j - 1)] <- mu + tau[, i] + delta[, j] + inter
    }
  }
  k_ess <- c(posterior::ess_bulk(k_sigma2), min(apply(cells, 2, posterior::ess_bulk)))

  suppressMessages(library(rjags))
  rjags::load.module("glm", quiet = TRUE)
  data <- list(y = tr$y, gen = tr$gen, env = tr$env, N = length(tr$y), I = I, J = J)
  # The same least-squares starting point as korvane's.
  jinits <- list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 7, mu = mean(tr$y),
                 prec = 1 / start$sigma2, ar1 = start$alpha[, 1], ar2 = start$alpha[, 2],
                 gr1 = start$gamma[, 1], gr2 = start$gamma[, 2], lraw = start$lambda,
                 tau_raw = numeric(I), delta_raw = numeric(J))
  jc <- cpu(model <- rjags::jags.model(textConnection(jags_ammi), data = data, inits = jinits,
                                       n.chains = 1, n.adapt = if (quick) 100 else 500,
                                       quiet = TRUE))
  js <- cpu({
    update(model, n_burn, progress.bar = "none")
    samp <- rjags::coda.samples(model, c("sigma2", "m"), n_keep, progress.bar = "none")
  })
  sm <- as.matrix(samp[[1]])
  j_sigma2 <- sm[, "sigma2"]
  mcols <- grep("^m\\[", colnames(sm))
  j_ess <- c(posterior::ess_bulk(j_sigma2), min(apply(sm[, mcols], 2, posterior::ess_bulk)))

  cat(sprintf("3. ESS per second on agridat::gauch.soy (I = %d, J = %d, r = 4, %d observations),\n",
              I, J, length(tr$y)))
  cat(sprintf("   AMMI with Q = 2, common variance; %d burn-in and %d kept draws each\n\n",
              n_burn, n_keep))
  cat(sprintf("%-26s %10s %12s %12s %12s %12s\n", "sampler", "CPU s", "ESS sigma2",
              "ESS cell min", "ESS/s sigma2", "ESS/s cells"))
  row <- function(name, t, e) {
    cat(sprintf("%-26s %10.3f %12.0f %12.0f %12.0f %12.0f\n", name, t, e[1], e[2], e[1] / t,
                e[2] / t))
  }
  row("korvane (whole call)", kt, k_ess)
  row("JAGS (burn-in + sampling)", js, j_ess)
  cat(sprintf("   JAGS compilation and adaptation took another %.2f s (not counted)\n", jc))
  ratio <- (k_ess / kt) / (j_ess / js)
  cat(sprintf("   korvane / JAGS ESS per second: sigma2 %.0fx, worst cell mean %.0fx\n\n",
              ratio[1], ratio[2]))
  ratio
}
ess_ratio <- if ("--no-jags" %in% args) NULL else ess_section()

# ---- 4. peak memory ------------------------------------------------------------------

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
cat(sprintf("4. Peak memory, one call at I = %d, J = 40, Q = 3, 100 iterations all kept\n\n",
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

# ---- summary -------------------------------------------------------------------------

cat("Targets\n")
cat(sprintf("  growth exponent <= 1.2 (I = 100 ... 1600): %s\n",
            paste(sprintf("%s %.2f", names(expo), expo), collapse = ", ")))
cat(sprintf("  within 3x of the floor at I = 1000, J = 50, Q = 3: %s\n",
            paste(sprintf("%s %.2f", target$routine, target$sec / target$floor),
                  collapse = ", ")))
if (!is.null(ess_ratio)) {
  cat(sprintf("  >= 100x the JAGS ESS per second: sigma2 %.0fx, worst cell mean %.0fx\n",
              ess_ratio[1], ess_ratio[2]))
}
