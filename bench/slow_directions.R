# What moves slowly on sparse breeding-shaped trials: the effective sample sizes and
# autocorrelations of candidate functionals of the observed-data sampler's chains.
#
#   R_LIBS=<library> Rscript bench/slow_directions.R [trial ...] [--iter N] [--sim-only]
#
# Trials: the simulated shapes of bench/breeding_trials.R (names as there, e.g. 211x103)
# and the public ones (agridat; names as in public_sparse_trials()). Each is fitted with
# 4 chains of N iterations (default 2000, half warm-up), the observed-data sampler, AMMI
# with its shape's number of terms (2 for the public trials, 3 for 211 x 103). Reported,
# as bulk ESS (and lag-1 / lag-10 autocorrelation of the first chain where useful):
#   - mu, sigma2, each lambda_k, delta (worst), tau (worst of thin genotypes, tested in at
#     most 3 environments, and worst of the others);
#   - the scale direction: per term the share of the scores' unit norm on thin genotypes,
#     sum_{i thin} alpha_ik^2;
#   - the rows of the unscaled scores a_i = lambda * alpha_i: the worst row norm of a thin
#     genotype, and the angle of the best-tested genotype's row (the rotation of the terms
#     inside their span), with Q >= 2;
#   - the cell means: the worst, and the worst of each class (observed / empty cell; check
#     (most-tested tenth), thin or other genotype), with how many cells of each class have
#     bulk ESS below 100.
suppressPackageStartupMessages(library(korvane))
args <- commandArgs(trailingOnly = TRUE)
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
source(file.path(here, "breeding_trials.R"))
n_iter <- as.numeric(bench_option(args, "--iter", 2000))
cpu <- function(expr) {
  t0 <- proc.time()
  force(expr)
  sum((proc.time() - t0)[c("user.self", "sys.self")])
}

# Draws of one quantity per chain: an iterations x chains matrix.
per_chain <- function(fit, f) sapply(fit$draws, f)
ess <- function(m) posterior::ess_bulk(m)
acf_at <- function(x, lags) stats::acf(x, lag.max = max(lags), plot = FALSE)$acf[lags + 1L]

functionals <- function(fit) {
  n_cell <- matrix(fit$data$cell_n > 0, nrow(fit$data$cell_n))
  per_g <- rowSums(n_cell)
  thin <- per_g <= 3
  Q <- fit$n_terms
  out <- list(mu = per_chain(fit, function(ch) ch$mu))
  s2 <- lapply(seq_len(ncol(as.matrix(fit$draws[[1]]$sigma2))), function(j)
    per_chain(fit, function(ch) as.matrix(ch$sigma2)[, j]))
  out$sigma2 <- s2[[which.min(vapply(s2, ess, 1))]]
  for (k in seq_len(Q)) {
    out[[sprintf("lambda_%d", k)]] <- per_chain(fit, function(ch) ch$lambda[, k])
    if (any(thin)) {
      out[[sprintf("thin mass %d", k)]] <-
        per_chain(fit, function(ch) rowSums(ch$alpha[, thin, k, drop = FALSE]^2))
    }
  }
  worst_of <- function(idx, getter) {
    if (!length(idx)) return(NULL)
    ms <- lapply(idx, function(i) per_chain(fit, function(ch) getter(ch, i)))
    ms[[which.min(vapply(ms, ess, 1))]]
  }
  out$`delta (worst)` <- worst_of(seq_along(fit$data$environments),
                                  function(ch, j) ch$delta[, j])
  if (fit$model == "ammi") {
    out$`tau thin (worst)` <- worst_of(which(thin), function(ch, i) ch$tau[, i])
    out$`tau other (worst)` <- worst_of(which(!thin), function(ch, i) ch$tau[, i])
  }
  row_norm <- function(ch, i) sqrt(rowSums((ch$alpha[, i, , drop = TRUE] * ch$lambda)^2))
  if (Q >= 2 && any(thin)) out$`thin row norm (worst)` <- worst_of(which(thin), row_norm)
  if (Q >= 2) {
    best <- which.max(per_g)
    out$`best-tested row angle` <- per_chain(fit, function(ch) {
      a <- ch$alpha[, best, ] * ch$lambda
      atan2(a[, 2], a[, 1])
    })
  }
  out
}

cell_classes <- function(fit) {
  n_cell <- fit$data$cell_n > 0
  per_g <- rowSums(n_cell)
  kind <- ifelse(per_g <= 3, "thin", ifelse(per_g >= stats::quantile(per_g, 0.9), "check",
                                               "other"))
  data.frame(observed = as.vector(n_cell), genotype = rep(kind, ncol(n_cell)))
}

cell_ess <- function(fit) {
  n <- length(fit$data$cell_n)
  blocks <- split(seq_len(n), ceiling(seq_len(n) / 2000))
  unlist(lapply(blocks, function(cells) {
    korvane:::convergence_diagnostics(korvane:::cell_mean_cube(fit, cells))$ess_bulk
  }))
}

report <- function(name, data, cols, Q) {
  cat(sprintf("\n== %s: %d genotypes x %d environments, %.1f %% of cells observed, Q = %d\n",
              name, nlevels(data[[cols[2]]]), nlevels(data[[cols[3]]]),
              100 * nrow(unique(data[cols[2:3]])) /
                (nlevels(data[[cols[2]]]) * nlevels(data[[cols[3]]])), Q))
  sec <- cpu(fit <- suppressWarnings(fit_ammi(
    data, cols[1], cols[2], cols[3], n_terms = Q, iter = n_iter, seed = 1,
    sampler = "observed", pointwise = FALSE)))
  cat(sprintf("4 chains x %d iterations (half warm-up): %.1f CPU s\n", n_iter, sec))
  f <- functionals(fit)
  cat(sprintf("%-26s %8s %8s %8s\n", "functional", "bulk ESS", "acf 1", "acf 10"))
  for (nm in names(f)) {
    if (is.null(f[[nm]])) next
    a <- acf_at(f[[nm]][, 1], c(1, 10))
    cat(sprintf("%-26s %8.0f %8.3f %8.3f\n", nm, ess(f[[nm]]), a[1], a[2]))
  }
  e <- cell_ess(fit)
  cls <- cell_classes(fit)
  cat(sprintf("cells: worst bulk ESS %.0f, median %.0f, %d of %d below 100\n",
              min(e, na.rm = TRUE), stats::median(e, na.rm = TRUE), sum(e < 100, na.rm = TRUE),
              length(e)))
  key <- paste(ifelse(cls$observed, "observed", "empty"), cls$genotype)
  for (k in sort(unique(key))) {
    v <- e[key == k]
    cat(sprintf("  %-16s %6d cells: worst %6.0f, 1%% quantile %6.0f, median %6.0f, below 100: %d\n",
                k, length(v), min(v, na.rm = TRUE), stats::quantile(v, 0.01, na.rm = TRUE),
                stats::median(v, na.rm = TRUE), sum(v < 100, na.rm = TRUE)))
  }
  invisible(fit)
}

cat("korvane: slow directions of the observed-data sampler on sparse trials\n")
cat(format(Sys.time()), "| korvane", as.character(utils::packageVersion("korvane")), "\n")
wanted <- args[!grepl("^--", args) & !args %in% as.character(n_iter)]
sims <- names(breeding_shapes)
pubs <- if ("--sim-only" %in% args) list() else public_sparse_trials()
if (length(wanted)) {
  sims <- intersect(sims, wanted)
  pubs <- pubs[names(pubs) %in% wanted | sub(" .*", "", names(pubs)) %in% wanted]
}
for (s in sims) {
  d <- breeding_trial(s)
  report(paste("simulated", s), d, c("yield", "genotype", "environment"),
         breeding_shapes[[s]]$Q)
}
for (p in names(pubs)) {
  report(p, pubs[[p]], c("yield", "gen", "env"), if (grepl("211x103", p)) 3 else 2)
}
