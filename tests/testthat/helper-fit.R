# Small simulated trials and hand-made fit objects for the fitting-interface tests.

sim_fit_trial <- function(n_gen = 6, n_env = 4, n_rep = 2, seed = 1, drop_plots = 0,
                          drop_cells = 0) {
  set.seed(seed)
  gen <- paste0("G", seq_len(n_gen))
  env <- paste0("E", seq_len(n_env))
  tau <- rnorm(n_gen, 0, 1)
  delta <- rnorm(n_env, 0, 3)
  a <- scale(rnorm(n_gen), scale = FALSE)
  g <- scale(rnorm(n_env), scale = FALSE)
  d <- expand.grid(rep = seq_len(n_rep), env = env, gen = gen, stringsAsFactors = FALSE)
  i <- match(d$gen, gen)
  j <- match(d$env, env)
  d$yield <- 10 + tau[i] + delta[j] + 1.5 * a[i] * g[j] + rnorm(nrow(d), 0, 0.5)
  d <- d[, c("gen", "env", "rep", "yield")]
  if (drop_cells > 0) {
    cells <- unique(d[, c("gen", "env")])[seq_len(drop_cells) * 3, ]
    d <- d[!paste(d$gen, d$env) %in% paste(cells$gen, cells$env), ]
  }
  if (drop_plots > 0) d <- d[-seq(2, by = 5, length.out = drop_plots), ]
  rownames(d) <- NULL
  d
}

# A fit object with arbitrary draws, to check the accessors' arithmetic without sampling.
fake_fit <- function(kind = c("ammi", "stability"), chains = 2, n_kept = 3, n_terms = 2,
                     variance = "common", model = NULL, seed = 3) {
  kind <- match.arg(kind)
  set.seed(seed)
  d <- sim_fit_trial(n_gen = 4, n_env = 3, n_rep = 1, drop_cells = 1)
  data <- korvane:::prepare_trial(d, "yield", "gen", "env")
  gl <- data$genotypes
  el <- data$environments
  n_i <- length(gl)
  n_j <- length(el)
  pcs <- paste0("PC", seq_len(n_terms))
  rand <- function(...) array(rnorm(prod(c(...))), c(...))
  named <- korvane:::label_dims
  draws <- lapply(seq_len(chains), function(ch) {
    common <- list(mu = rnorm(n_kept, 10), deviance = rnorm(n_kept, 50))
    if (kind == "ammi") {
      c(common, list(
        sigma2 = if (variance == "common") rexp(n_kept) else named(rand(n_kept, n_j) ^ 2, el),
        # stored by every AMMI fit, zeros where their effects are not drawn
        sigma2_tau = numeric(n_kept), sigma2_r = numeric(n_kept),
        tau = named(rand(n_kept, n_i), gl), delta = named(rand(n_kept, n_j), el),
        lambda = named(rand(n_kept, n_terms), pcs),
        alpha = named(rand(n_kept, n_i, n_terms), gl, pcs),
        gamma = named(rand(n_kept, n_j, n_terms), el, pcs)))
    } else {
      c(common, list(
        sigma2 = rexp(n_kept), g = named(rand(n_kept, n_i), gl),
        h = named(rand(n_kept, n_j), el), b = named(rand(n_kept, n_i), gl),
        sd2 = if (identical(model, "finlay_wilkinson")) rand(n_kept, 1)^2 else
          named(rand(n_kept, n_i)^2, gl),
        d = named(rand(n_kept, n_i, n_j), gl, el)))
    }
  })
  settings <- if (kind == "ammi") {
    list(model = if (is.null(model)) "ammi" else model, variance = variance, n_terms = n_terms)
  } else {
    list(model = if (is.null(model)) "eberhart_russell" else model)
  }
  korvane:::new_korvane_fit(c(settings, list(
    data = data, draws = draws, pointwise = NULL, priors = list(), inits = list(),
    chains = chains, iter = 10, warmup = 5, thin = 1, seed = 1, interrupted = FALSE,
    call = quote(fake()))))
}

# Evaluate `expr` with the run interrupted once `after` chunk tasks (one chain through
# one chunk each) have finished.
with_interrupt_after <- function(after, expr) {
  counter <- new.env()
  counter$n <- 0L
  trace("run_chunk_task", where = asNamespace("korvane"), print = FALSE,
        tracer = bquote({
          assign("n", get("n", envir = .(counter)) + 1L, envir = .(counter))
          if (get("n", envir = .(counter)) > .(after)) {
            signalCondition(structure(class = c("interrupt", "condition"),
                                      list(message = "", call = NULL)))
          }
        }))
  on.exit(untrace("run_chunk_task", where = asNamespace("korvane")), add = TRUE)
  expr
}

# Evaluates expr with a fit's own warning that its chains have not converged muffled (the
# short runs of the tests never converge), so that other warnings can be checked.
without_unconverged <- function(expr) {
  withCallingHandlers(expr, korvane_warning_unconverged = function(w) {
    invokeRestart("muffleWarning")
  })
}

# Replace a function of the package for the rest of the calling test (testthat 3.1.6,
# Debian's, has no local_mocked_bindings()).
local_korvane_binding <- function(name, value, frame = parent.frame()) {
  ns <- asNamespace("korvane")
  old <- get(name, envir = ns)
  set <- function(v) {
    unlockBinding(name, ns)
    assign(name, v, envir = ns)
    lockBinding(name, ns)
  }
  set(value)
  withr::defer(set(old), envir = frame)
}
