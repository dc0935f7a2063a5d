# Held-out prediction of genotype-environment cells: korvane's own workflow against the
# mixed models a breeder's statistician would fit, on public trials korvane was not tuned
# on (sparse and complete) and on simulated sparse trials with thinly tested genotypes.
# Writes validation/results/peers.md and validation/results/peers_scores.rds.
#
#   Rscript validation/peers.R                 (R_LIBS pointing at an installed korvane)
#   Rscript validation/peers.R adugna.sorghum  (some trials only; results not written)
#   KOR_PEERS_CACHE=/tmp/peers Rscript validation/peers.R   (keep each method's scores of
#                                                 each split there and reuse them)
#   KOR_PEERS_CACHED_ONLY=true ...   (with the cache: the tables from the splits whose
#                                     methods have all finished, fitting nothing; the
#                                     column `splits` says how many each row has)
#
# Every trial is reduced to its cell means (one value per observed cell). Each of three
# splits holds out 10 % of the observed cells at random, every genotype and environment
# keeping at least one training cell. The methods, each fitted to the training cells:
# - korvane on a fixed grid of 0-3 AMMI terms: "best Q" is the number of terms with the
#   smallest held-out error (an oracle the user cannot know), "Q2" the default of
#   fit_ammi(); every fit runs 2 chains of 1000 iterations, 500 of them warm-up;
# - korvane's own workflow, compare_terms() over 0-3 terms (extended while the largest is
#   best; its defaults otherwise), the chosen fit, predict(): on the first split of the
#   trials of at most 600 observed cells only, as it took 5-15 CPU minutes per split even
#   there on the machine the study ran on (two cores shared with other work);
# - the same model with the fixed prior variance of the genotype effects
#   (ammi_priors(tau_var = 6.25 v)), on the grid of 0-3 terms only;
# - lme4::lmer(y ~ env + (1 | gen)): random genotype effects, fixed environments;
# - glmmTMB's reduced-rank (factor-analytic) model y ~ env + rr(env + 0 | gen, d = k),
#   k = 1, 2, 3, on the response standardised to unit variance (as glmmTMB advises for rr
#   fits); a fit with a convergence warning is refitted with optim's BFGS and the better
#   converged fit kept; the warnings of the kept fit are reported.
# Scores: RMSE of the held-out cell means pooled over the splits, with the standard error
# of the difference to a reference method from the paired per-cell squared errors; the
# same for cells of genotypes with at most two training cells ("thin"); coverage of 90 %
# prediction intervals (lmer's and the FA model's from their conditional variances plus
# the residual variance); CPU seconds per split.

args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages({
  library(korvane)
  library(lme4)
  library(glmmTMB)
})
here <- if (dir.exists("validation")) "validation" else "."
future::plan(future::sequential)
cache_dir <- Sys.getenv("KOR_PEERS_CACHE", "")
cached_only <- identical(Sys.getenv("KOR_PEERS_CACHED_ONLY"), "true")
source(file.path(here, "cache.R"))
n_splits <- 3L
held_share <- 0.1
# compare_terms() on the first split of trials of at most this many observed cells (see
# the header)
workflow_cells <- 600L
run <- list(chains = 2, iter = 1000, warmup = 500, progress = FALSE)

# ---- trials ---------------------------------------------------------------------------

# The cell means of an agridat trial, the environment the interaction of `env_cols`.
agri_cells <- function(name, env_cols, response = "yield") {
  frame <- new.env()
  utils::data(list = name, package = "agridat", envir = frame)
  d <- frame[[name]]
  d <- d[!is.na(d[[response]]), ]
  env <- do.call(paste, c(lapply(env_cols, function(k) as.character(d[[k]])), sep = ":"))
  cells_of(d$gen, env, d[[response]])
}

cells_of <- function(gen, env, y) {
  m <- stats::aggregate(list(y = y), list(gen = as.character(gen), env = as.character(env)),
                        mean)
  m[order(m$gen, m$env), ]
}

# A sparse simulated trial: checks tested everywhere, most genotypes in one to three
# environments, AMMI truth with two terms and one plot per cell.
sim_sparse <- function(seed, n_i = 120, n_j = 30, n_checks = 10) {
  d <- simulate_trial(n_i, n_j, n_replicates = 1, n_terms = 2, sigma = 1.5,
                      genotype_sd = 2, seed = seed)
  set.seed(seed)
  tested <- lapply(seq_len(n_i), function(i) {
    if (i <= n_checks) return(seq_len(n_j))
    sample(n_j, sample(c(1, 2, 3, 6, 12), 1, prob = c(0.3, 0.25, 0.2, 0.15, 0.1)))
  })
  keep <- unlist(lapply(seq_len(n_i), function(i) (tested[[i]] - 1) * n_i + i))
  cell <- (as.integer(d$environment) - 1) * n_i + as.integer(d$genotype)
  d <- d[cell %in% keep, ]
  cells_of(d$genotype, d$environment, d$yield)
}

peer_trials <- function() {
  list(
    adugna.sorghum = list(cells = agri_cells("adugna.sorghum", "env"), kind = "sparse"),
    lin.unbalanced = list(cells = agri_cells("lin.unbalanced", "loc"), kind = "sparse"),
    tesfaye.millet = list(cells = agri_cells("tesfaye.millet", c("site", "year")),
                          kind = "sparse"),
    edwards.oats = list(cells = agri_cells("edwards.oats", c("year", "loc")), kind = "sparse"),
    george.wheat = list(cells = agri_cells("george.wheat", c("year", "loc")), kind = "sparse"),
    minnesota.barley = list(cells = agri_cells("minnesota.barley.yield", c("site", "year")),
                            kind = "sparse"),
    lee.potatoblight = list(cells = agri_cells("lee.potatoblight", "year", "y"),
                            kind = "sparse"),
    `simulated sparse` = list(cells = sim_sparse(301), kind = "sparse"),
    perry.springwheat = list(cells = agri_cells("perry.springwheat", "env"), kind = "complete"),
    crossa.wheat = list(cells = agri_cells("crossa.wheat", "loc"), kind = "complete")
  )
}

# ---- splits ---------------------------------------------------------------------------

# Held-out rows of `cells`: a random tenth, each genotype and environment keeping a
# training cell.
hold_out <- function(cells, seed) {
  set.seed(seed)
  n_gen <- table(cells$gen)
  n_env <- table(cells$env)
  target <- round(held_share * nrow(cells))
  held <- integer(0)
  for (r in sample(nrow(cells))) {
    if (length(held) >= target) break
    g <- cells$gen[r]
    e <- cells$env[r]
    if (n_gen[[g]] > 1L && n_env[[e]] > 1L) {
      held <- c(held, r)
      n_gen[[g]] <- n_gen[[g]] - 1L
      n_env[[e]] <- n_env[[e]] - 1L
    }
  }
  sort(held)
}

# ---- methods: each returns the held-out predictions, 90 % limits and CPU seconds -------

cpu_seconds <- function(expr) {
  t0 <- proc.time()
  value <- force(expr)
  t1 <- proc.time() - t0
  list(value = value, seconds = sum(t1[c("user.self", "sys.self")], na.rm = TRUE))
}

korvane_predictions <- function(fit, test) {
  p <- predict(fit, newdata = test, interval = "prediction")
  q <- p[, setdiff(names(p), c("gen", "env", "mean", "sd")), drop = FALSE]
  data.frame(pred = p$mean, lo = q[[1L]], hi = q[[ncol(q)]])
}

korvane_fit <- function(train, q, seed, priors) {
  do.call(fit_ammi, c(list(train, "y", "gen", "env", n_terms = q, seed = seed,
                           priors = priors, pointwise = FALSE), run))
}

# compare_terms() and its chosen fit; the fits of every Q compared give the grid.
korvane_workflow <- function(train, test, seed, priors) {
  timed <- cpu_seconds(suppressMessages(do.call(compare_terms, c(
    list(train, "y", "gen", "env", seed = seed, priors = priors), run))))
  cmp <- timed$value
  grid <- lapply(cmp$fits, korvane_predictions, test = test)
  list(chosen = cmp$chosen, grid = grid, seconds = timed$seconds)
}

korvane_grid <- function(train, test, seed, priors, qs = 0:3) {
  grid <- list()
  seconds <- 0
  for (q in qs) {
    timed <- cpu_seconds(korvane_fit(train, q, seed, priors))
    grid[[paste0("Q", q)]] <- korvane_predictions(timed$value, test)
    seconds <- seconds + timed$seconds
  }
  list(chosen = NA_integer_, grid = grid, seconds = seconds)
}

lmer_method <- function(train, test) {
  timed <- cpu_seconds({
    m <- lme4::lmer(y ~ env + (1 | gen), data = train)
    x <- stats::model.matrix(~ env, transform(test, env = factor(env, levels(m@frame$env))))
    fixed <- drop(x %*% lme4::fixef(m))
    re <- lme4::ranef(m, condVar = TRUE)$gen
    post_var <- attr(re, "postVar")[1, 1, ]
    g <- match(test$gen, rownames(re))
    var <- rowSums((x %*% as.matrix(stats::vcov(m))) * x) + post_var[g] + stats::sigma(m)^2
    data.frame(pred = fixed + re[g, 1], var = var)
  })
  with(timed, list(pred = interval_of(value), seconds = seconds, note = ""))
}

interval_of <- function(p, z = stats::qnorm(0.95)) {
  data.frame(pred = p$pred, lo = p$pred - z * sqrt(p$var), hi = p$pred + z * sqrt(p$var))
}

# A reduced-rank fit and the warnings it raised.
fa_fit <- function(train, k, control = glmmTMB::glmmTMBControl()) {
  warns <- character(0)
  m <- withCallingHandlers(
    tryCatch(glmmTMB::glmmTMB(ys ~ env + rr(env + 0 | gen, d = k), data = train,
                              control = control), error = function(e) e),
    warning = function(w) {
      warns <<- c(warns, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  ok <- !inherits(m, "error") && isTRUE(m$fit$convergence == 0) && isTRUE(m$sdr$pdHess)
  list(model = m, warnings = unique(warns), ok = ok && length(warns) == 0L)
}

fa_method <- function(train, test, k) {
  centre <- mean(train$y)
  scale <- stats::sd(train$y)
  train$ys <- (train$y - centre) / scale
  timed <- cpu_seconds({
    f <- fa_fit(train, k)
    if (!f$ok) {
      retry <- fa_fit(train, k, glmmTMB::glmmTMBControl(optimizer = stats::optim,
                                                        optArgs = list(method = "BFGS")))
      better <- !inherits(retry$model, "error") &&
        (inherits(f$model, "error") || (retry$ok && !f$ok) ||
           (retry$ok == f$ok &&
              isTRUE(stats::logLik(retry$model) > stats::logLik(f$model))))
      f <- if (better) retry else f
      f$retried <- TRUE
    }
    if (inherits(f$model, "error")) stop(conditionMessage(f$model))
    test$ys <- 0
    p <- stats::predict(f$model, newdata = test, se.fit = TRUE, allow.new.levels = FALSE)
    s2 <- stats::sigma(f$model)^2
    list(p = data.frame(pred = centre + scale * p$fit,
                        var = scale^2 * (p$se.fit^2 + s2)), fit = f)
  })
  f <- timed$value$fit
  note <- paste(c(if (isTRUE(f$retried)) "refitted (BFGS)", f$warnings), collapse = "; ")
  list(pred = interval_of(timed$value$p), seconds = timed$seconds, note = note)
}

# ---- running ----------------------------------------------------------------------------

# The held-out rows of one method and split.
score_rows <- function(test, p, method, seconds, note = "") {
  data.frame(gen = test$gen, env = test$env, y = test$y, thin = test$thin, method = method,
             pred = p$pred, lo = p$lo, hi = p$hi, seconds = seconds, note = note)
}

korvane_rows <- function(name, trial, split, train, test, variant) {
  priors <- if (variant == "fixed") ammi_priors(tau_var = 6.25 * stats::var(train$y)) else
    ammi_priors()
  seed <- 1000L + split
  grid_only <- variant == "fixed" || nrow(trial$cells) > workflow_cells || split > 1L
  k <- cached(paste(name, split, "korvane", variant, sep = "-"), {
    if (grid_only) korvane_grid(train, test, seed, priors) else
      korvane_workflow(train, test, seed, priors)
  })
  label <- if (variant == "fixed") "korvane, fixed genotype prior" else "korvane"
  out <- lapply(names(k$grid), function(q) {
    score_rows(test, k$grid[[q]], paste0(label, " ", q), k$seconds / length(k$grid))
  })
  if (!is.na(k$chosen)) {
    out[[length(out) + 1L]] <- score_rows(test, k$grid[[paste0("Q", k$chosen)]],
                                          paste0(label, " workflow"), k$seconds,
                                          note = paste0("chose Q", k$chosen))
  }
  do.call(rbind, out)
}

peer_rows <- function(name, split, train, test) {
  l <- cached(paste(name, split, "lmer", sep = "-"), lmer_method(train, test))
  out <- list(score_rows(test, l$pred, "lmer", l$seconds, l$note))
  for (k in 1:3) {
    f <- tryCatch(cached(paste(name, split, "fa", k, sep = "-"), fa_method(train, test, k)),
                  error = function(e) list(pred = NULL, seconds = NA,
                                           note = conditionMessage(e)))
    if (is.null(f$pred)) {
      message(name, " split ", split, " FA k = ", k, " failed: ", f$note)
      next
    }
    out[[length(out) + 1L]] <- score_rows(test, f$pred, paste0("FA k=", k), f$seconds,
                                          f$note)
  }
  do.call(rbind, out)
}

# The cache keys of one split's methods.
split_keys <- function(name, split, variants) {
  c(paste(name, split, "lmer", sep = "-"), paste(name, split, "fa", 1:3, sep = "-"),
    paste(name, split, "korvane", variants, sep = "-"))
}

run_trial <- function(name, trial, variants) {
  cells <- trial$cells
  rows <- list()
  for (split in seq_len(n_splits)) {
    if (cached_only && !all_cached(split_keys(name, split, variants))) next
    held <- hold_out(cells, 100L * split)
    train <- cells[-held, ]
    test <- cells[held, ]
    test$thin <- as.vector(table(train$gen)[test$gen]) <= 2L
    train$gen <- factor(train$gen)
    train$env <- factor(train$env)
    part <- rbind(peer_rows(name, split, train, test),
                  do.call(rbind, lapply(variants, function(v) {
                    korvane_rows(name, trial, split, train, test, v)
                  })))
    part$split <- split
    rows[[split]] <- part
    message(name, ": split ", split, " done")
  }
  if (!length(rows)) return(NULL)
  out <- do.call(rbind, rows)
  out$trial <- name
  out
}

# ---- summaries --------------------------------------------------------------------------

rmse <- function(r) sqrt(mean((r$y - r$pred)^2))

# (RMSE of a) / (RMSE of b) - 1 in %, and its standard error from the paired per-cell
# squared errors (delta method).
paired <- function(a, b) {
  d <- (a$y - a$pred)^2 - (b$y - b$pred)^2
  mse_b <- mean((b$y - b$pred)^2)
  c(diff = 100 * (rmse(a) / rmse(b) - 1), se = 100 * stats::sd(d) / sqrt(length(d)) / (2 * mse_b))
}

# The rows of the method of smallest pooled RMSE among `methods` (an oracle choice).
best_of <- function(s, methods, label) {
  present <- intersect(methods, unique(s$method))
  if (!length(present)) return(NULL)
  errs <- vapply(present, function(m) rmse(s[s$method == m, ]), numeric(1))
  top <- present[which.min(errs)]
  out <- s[s$method == top, ]
  out$method <- label
  out$note <- sub("^.* ", "", top)
  out
}

with_best <- function(s) {
  # the fixed grid of every split (the workflow's chosen fit adds a larger Q on one split)
  grid <- function(label) paste0(label, " Q", 0:3)
  rbind(s, best_of(s, grid("korvane"), "korvane, best Q"),
        best_of(s, grid("korvane, fixed genotype prior"), "korvane fixed, best Q"),
        best_of(s, c("FA k=1", "FA k=2"), "FA, best of k=1,2"),
        best_of(s, c("FA k=1", "FA k=2", "FA k=3"), "FA, best k"),
        best_of(s, c("lmer", "FA k=1", "FA k=2"), "better peer"))
}

# The rows of `ref` for the held-out cells of `r` (same split, genotype and environment).
matching <- function(r, ref) {
  key <- function(x) paste(x$split, x$gen, x$env)
  ref[match(key(r), key(ref)), ]
}

method_table <- function(s) {
  s <- with_best(s)
  ref <- s[s$method == "better peer", ]
  lmer <- s[s$method == "lmer", ]
  do.call(rbind, lapply(unique(s$method), function(m) {
    r <- s[s$method == m, ]
    thin <- r[r$thin, ]
    vs <- paired(r, matching(r, ref))
    vs_thin <- if (nrow(thin) > 1L) paired(thin, matching(thin, lmer)) else c(NA, NA)
    data.frame(trial = r$trial[1L], method = m, splits = length(unique(r$split)),
               cells = nrow(r), rmse = rmse(r), vs_peer = sprintf("%+.1f (%.1f)", vs[1], vs[2]),
               thin_cells = nrow(thin), rmse_thin = if (nrow(thin)) rmse(thin) else NA,
               thin_vs_lmer = if (nrow(thin) > 1L) sprintf("%+.1f (%.1f)", vs_thin[1],
                                                         vs_thin[2]) else "",
               cover90 = 100 * mean(r$y >= r$lo & r$y <= r$hi),
               seconds = mean(tapply(r$seconds, r$split, max)),
               note = paste(unique(r$note[nzchar(r$note)]), collapse = " | "))
  }))
}

md_table <- function(tab, digits = 4) {
  shown <- tab
  for (k in names(shown)) if (is.numeric(shown[[k]])) shown[[k]] <- signif(shown[[k]], digits)
  c(paste("|", paste(names(shown), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(shown)), collapse = " | "), "|"),
    apply(shown, 1, function(r) paste("|", paste(trimws(r), collapse = " | "), "|")))
}

# ---- main -------------------------------------------------------------------------------

trials <- peer_trials()
chosen <- if (length(args)) intersect(args, names(trials)) else names(trials)
variants <- strsplit(Sys.getenv("KOR_PEERS_VARIANTS", "random,fixed"), ",")[[1]]
scores <- do.call(rbind, lapply(chosen, function(name) {
  run_trial(name, trials[[name]], variants)
}))
chosen <- intersect(chosen, scores$trial)
tables <- lapply(split(scores, scores$trial)[chosen], method_table)
shapes <- vapply(chosen, function(name) {
  cells <- trials[[name]]$cells
  n_i <- length(unique(cells$gen))
  n_j <- length(unique(cells$env))
  sprintf("%s (%s): %d x %d, %.0f %% of cells observed", name, trials[[name]]$kind, n_i,
          n_j, 100 * nrow(cells) / (n_i * n_j))
}, character(1))
for (t in tables) print(t[, setdiff(names(t), "note")], row.names = FALSE)
if (!length(args)) {
  saveRDS(scores, file.path(here, "results", "peers_scores.rds"))
  md <- c("# Held-out prediction of cells: korvane against lmer and the factor-analytic model",
          "", paste0("Made by `Rscript validation/peers.R` on ", Sys.Date(), "; see the ",
                     "script's header for the methods. `vs_peer`: RMSE over the better ",
                     "peer's (lmer or FA with k = 1 or 2, the better on this trial) - 1, in ",
                     "%, with its paired standard error, on the same held-out cells (the ",
                     "workflow's on the first split only); `thin_vs_lmer` the same on cells of ",
                     "genotypes with at most two training cells, against lmer; `cover90`: % ",
                     "of held-out cells inside 90 % prediction intervals; `seconds`: CPU ",
                     "seconds per split.",
                     if (cached_only) paste0(" Written from the splits whose methods had all ",
                                             "finished (column `splits`).")), "")
  for (k in seq_along(tables)) md <- c(md, paste("##", shapes[[k]]), "", md_table(tables[[k]]), "")
  writeLines(md, file.path(here, "results", "peers.md"))
}
