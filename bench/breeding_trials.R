# Trials shaped like a breeding programme's multi-year testing, with known parameters:
# environments grouped in years, a few check genotypes tested in most environments, and
# entries that enter in one year and are tested there (and, if they advance, in the next
# years) in a few environments each. One value per cell, AMMI truth. The public trials
# of this shape (agridat's minnesota.barley.yield, george.wheat, barrero.maize) have
# 4-16 % of their cells observed and most genotypes in one to three environments.
#
#   source("bench/breeding_trials.R"); d <- breeding_trial("211x103")
#
# Used by bench/slow_directions.R and bench/converge.R; needs korvane (installed).

# The testing plan of one genotype: its years (consecutive, from the entry year) and its
# environments within each. `stages`: probabilities of 1, 2, ... years of testing;
# `per_year`: how many environments of a year an entry is tested in (a range, or NA for
# all of them).
breeding_plan <- function(n_genotypes, n_environments, n_years, n_checks, check_share,
                          stages, per_year) {
  year <- sort(rep_len(seq_len(n_years), n_environments))
  present <- matrix(FALSE, n_genotypes, n_environments)
  for (i in seq_len(n_checks)) {
    present[i, ] <- stats::runif(n_environments) < check_share
  }
  for (i in seq.int(n_checks + 1L, n_genotypes)) {
    first <- sample.int(n_years, 1L)
    span <- sample.int(length(stages), 1L, prob = stages)
    for (y in seq.int(first, min(n_years, first + span - 1L))) {
      envs <- which(year == y)
      k <- if (anyNA(per_year)) length(envs) else
        min(length(envs), sample(per_year[1]:per_year[2], 1L))
      present[i, envs[sample.int(length(envs), k)]] <- TRUE
    }
  }
  # every genotype in at least one environment, every environment with two genotypes
  for (i in which(rowSums(present) == 0L)) present[i, sample.int(n_environments, 1L)] <- TRUE
  for (j in which(colSums(present) < 2L)) present[seq_len(2L), j] <- TRUE
  list(present = present, year = year)
}

# The shapes of the benchmark: the public trials' sizes and sparsity.
breeding_shapes <- list(
  "28x13" = list(I = 28, J = 13, years = 5, checks = 12, check_share = 0.95,
                 stages = c(0.1, 0.2, 0.7), per_year = NA, Q = 2),
  "50x30" = list(I = 50, J = 30, years = 6, checks = 4, check_share = 0.9,
                 stages = c(0.5, 0.3, 0.2), per_year = c(2, 5), Q = 2),
  "211x103" = list(I = 211, J = 103, years = 14, checks = 8, check_share = 0.8,
                   stages = c(0.55, 0.25, 0.2), per_year = NA, Q = 3),
  "235x164" = list(I = 235, J = 164, years = 40, checks = 8, check_share = 0.75,
                   stages = c(0.6, 0.25, 0.15), per_year = c(1, 3), Q = 2),
  "847x107" = list(I = 847, J = 107, years = 11, checks = 8, check_share = 0.6,
                   stages = c(0.65, 0.25, 0.1), per_year = c(1, 4), Q = 2)
)

#' A simulated breeding trial of a named shape (or with the shape's settings changed).
#' Returns a long data frame (genotype, environment, year, yield) with attributes "truth"
#' (korvane's AMMI truth: mu, tau, delta, lambda, alpha, gamma, sigma2, cell_mean) and
#' "year" (each environment's year). The truth has Q + extra terms, of sizes 1.5, 1, 0.6,
#' 0.4, 0.3, 0.2 times sqrt(I J) (about as many noise standard deviations per cell), and a
#' residual interaction N(0, residual_sd^2) in every cell: real trials have more
#' interaction than the terms a user fits, and that is what makes them hard to sample.
breeding_trial <- function(shape, seed = 1, Q = NULL, extra = 2, residual_sd = 0.3,
                           sigma = 1, ...) {
  s <- utils::modifyList(breeding_shapes[[shape]], list(...))
  Q <- (Q %||% s$Q) + extra
  lambda <- c(1.5, 1, 0.6, 0.4, 0.3, 0.2, 0.15)[seq_len(Q)] * sqrt(s$I * s$J)
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  plan <- breeding_plan(s$I, s$J, s$years, s$checks, s$check_share, s$stages, s$per_year)
  truth <- korvane:::simulate_ammi_truth(s$I, s$J, Q, lambda, sigma, 100, 2, 5)
  truth$cell_mean <- truth$cell_mean + stats::rnorm(s$I * s$J, 0, residual_sd)
  cells <- which(plan$present, arr.ind = TRUE)
  g <- sprintf(paste0("G%0", nchar(s$I), "d"), seq_len(s$I))
  e <- sprintf(paste0("E%0", nchar(s$J), "d"), seq_len(s$J))
  out <- data.frame(genotype = factor(g[cells[, 1]], levels = g),
                    environment = factor(e[cells[, 2]], levels = e),
                    year = plan$year[cells[, 2]],
                    yield = stats::rnorm(nrow(cells), truth$cell_mean[cells], sigma))
  out <- out[order(out$environment, out$genotype), ]
  rownames(out) <- NULL
  truth <- korvane:::label_truth(truth, g, e)
  truth$present <- plan$present
  dimnames(truth$present) <- list(g, e)
  structure(out, truth = truth, year = stats::setNames(plan$year, e))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The public sparse trials of this shape (agridat), as long data frames with columns
# gen, env, year and yield: one value per genotype-environment cell (the mean of its plots).
public_sparse_trials <- function() {
  cell_means <- function(d, env, year) {
    d <- d[!is.na(d$yield), ]
    d$env <- factor(env[!is.na(env)])
    d$year <- year[!is.na(env)]
    a <- stats::aggregate(yield ~ gen + env + year, data = d, FUN = mean)
    a$gen <- factor(a$gen)
    a
  }
  with_env <- function(d, site) {
    keep <- !is.na(d$yield)
    d <- d[keep, ]
    cell_means(d, interaction(d$year, d[[site]], drop = TRUE), d$year)
  }
  list(
    "adugna.sorghum 28x13" = with_env(agridat::adugna.sorghum, "loc"),
    "tesfaye.millet 47x7" = with_env(agridat::tesfaye.millet, "site"),
    "edwards.oats 80x34" = with_env(agridat::edwards.oats, "loc"),
    "george.wheat 211x103" = with_env(agridat::george.wheat, "loc"),
    "minnesota.barley 235x164" = with_env(agridat::minnesota.barley.yield, "site"),
    "barrero.maize 847x107" = with_env(agridat::barrero.maize, "loc")
  )
}

# The value after `name` among a script's arguments, or `default`.
bench_option <- function(args, name, default) {
  k <- match(name, args)
  if (is.na(k)) default else args[k + 1L]
}
