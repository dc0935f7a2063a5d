# Fixtures for the decision and plotting tests: small fits that follow the fit-object
# contract. When the fitting interface is installed they are real (tiny) fits; before
# that they are hand-built objects whose draws scatter around a simulated truth, read
# through stand-in accessors.

has_fitting <- function() {
  exists("fit_ammi", envir = asNamespace("korvane"), inherits = FALSE) &&
    exists("cell_mean_draws", envir = asNamespace("korvane"), inherits = FALSE)
}

skip_without_fitting <- function() {
  skip_if_not(has_fitting(), "fitting interface not installed yet")
}

# Stand-in accessors, visible to the package code through the global environment
# only while the real ones are absent.
if (!exists("cell_mean_draws", envir = asNamespace("korvane"), inherits = FALSE)) {
  stand_ins <- list(
    cell_mean_draws = function(fit) fit$fake$cell,
    genotype_mean_draws = function(fit) apply(fit$fake$cell, c(1, 2), mean),
    environment_mean_draws = function(fit) apply(fit$fake$cell, c(1, 3), mean),
    term_draws = function(fit) fit$fake$terms,
    main_effect_draws = function(fit) fit$fake$main,
    stability_draws = function(fit) fit$fake$stability,
    sigma2_draws = function(fit) fit$fake$sigma2
  )
  for (nm in names(stand_ins)) assign(nm, stand_ins[[nm]], envir = globalenv())
  rm(stand_ins, nm)
}

fake_fit <- function(kind = c("ammi", "stability"), n_i = 5, n_j = 7, n_terms = 2,
                     chains = 2, per_chain = 100, stab_model = "eberhart_russell",
                     variance = "common", seed = 11) {
  kind <- match.arg(kind)
  set.seed(seed)
  tr <- attr(simulate_trial(n_i, n_j, model = if (kind == "ammi") "ammi" else "stability",
                            n_terms = n_terms, seed = seed), "truth")
  g <- rownames(tr$cell_mean)
  e <- colnames(tr$cell_mean)
  s <- chains * per_chain
  jitter <- function(x, sd) {
    d <- dim(x) %||% length(x)
    array(rep(x, each = s) + stats::rnorm(s * prod(d), 0, sd), c(s, d))
  }
  cell <- jitter(tr$cell_mean, 0.3)
  dimnames(cell) <- list(NULL, g, e)
  fake <- list(cell = cell, sigma2 = if (variance == "common") {
    stats::rchisq(s, 20) / 20
  } else {
    matrix(stats::rchisq(s * n_j, 20) / 20, s, n_j, dimnames = list(NULL, e))
  })
  if (kind == "ammi") {
    pcs <- sprintf("PC%d", seq_len(n_terms))
    lam <- jitter(tr$lambda, 0.5)
    dimnames(lam) <- list(NULL, pcs)
    alpha <- jitter(tr$alpha, 0.05)
    dimnames(alpha) <- list(NULL, g, pcs)
    gamma <- jitter(tr$gamma, 0.05)
    dimnames(gamma) <- list(NULL, e, pcs)
    fake$terms <- list(lambda = lam, alpha = alpha, gamma = gamma)
    fake$main <- list(mu = stats::rnorm(s, tr$mu, 0.2),
                      genotype = matrix(jitter(tr$tau, 0.2), s, dimnames = list(NULL, g)),
                      environment = matrix(jitter(tr$delta, 0.2), s, dimnames = list(NULL, e)))
    cls <- c("korvane_ammi", "korvane_fit")
    model <- "ammi"
  } else {
    slope <- matrix(jitter(tr$slope, 0.05), s, dimnames = list(NULL, g))
    sd2 <- if (stab_model == "finlay_wilkinson") {
      matrix(rep(stats::rchisq(s, 10) / 10, n_i), s, dimnames = list(NULL, g))
    } else {
      matrix(exp(jitter(log(tr$sd2 * seq(0.5, 2, length.out = n_i)), 0.2)), s,
             dimnames = list(NULL, g))
    }
    fake$stability <- list(slope = slope, sd2 = sd2, sigma2 = fake$sigma2)
    fake$main <- list(mu = stats::rnorm(s, tr$mu, 0.2),
                      genotype = matrix(jitter(tr$g, 0.2), s, dimnames = list(NULL, g)),
                      environment = matrix(jitter(tr$h, 0.2), s, dimnames = list(NULL, e)))
    cls <- c("korvane_stability", "korvane_fit")
    model <- stab_model
  }
  structure(list(model = model, variance = if (kind == "ammi") variance,
                 n_terms = if (kind == "ammi") n_terms,
                 data = list(genotypes = g, environments = e, response = "yield"),
                 chains = chains, iter = 2 * per_chain, warmup = per_chain, thin = 1,
                 fake = fake, truth = tr),
            class = cls)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# A small fit of each kind: real when the fitting interface is there, hand-built before.
decide_fit <- local({
  cache <- list()
  function(kind = "ammi", n_terms = 2, model = NULL, variance = "common") {
    key <- paste(kind, n_terms, model, variance)
    if (is.null(cache[[key]])) {
      cache[[key]] <<- if (has_fitting()) {
        if (kind == "ammi") {
          tr <- simulate_trial(5, 7, n_terms = n_terms, n_replicates = 2, seed = 11)
          fit_ammi(tr, "yield", "genotype", "environment", n_terms = n_terms,
                   variance = variance, chains = 2, iter = 200, warmup = 100, seed = 1,
                   progress = FALSE)
        } else {
          tr <- simulate_trial(5, 7, model = "stability", n_replicates = 2, seed = 11)
          fit_stability(tr, "yield", "genotype", "environment",
                        model = model %||% "eberhart_russell", chains = 2, iter = 200,
                        warmup = 100, seed = 1, progress = FALSE)
        }
      } else {
        fake_fit(kind, n_terms = n_terms, stab_model = model %||% "eberhart_russell",
                 variance = variance)
      }
    }
    cache[[key]]
  }
})

# Points of `xy` inside the polygon `poly` (even-odd rule).
sp_inside <- function(xy, poly) {
  px <- poly$x
  py <- poly$y
  n <- length(px)
  inside <- rep(FALSE, nrow(xy))
  j <- n
  for (i in seq_len(n)) {
    crosses <- ((py[i] > xy[, 2]) != (py[j] > xy[, 2])) &
      (xy[, 1] < (px[j] - px[i]) * (xy[, 2] - py[i]) / (py[j] - py[i]) + px[i])
    inside <- xor(inside, crosses)
    j <- i
  }
  inside
}
