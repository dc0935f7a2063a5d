# Small fits shared by the decision and plotting tests, made once per test run.

decide_fit <- local({
  cache <- list()
  function(kind = "ammi", n_terms = 2, model = NULL, variance = "common") {
    key <- paste(kind, n_terms, model, variance)
    if (is.null(cache[[key]])) {
      cache[[key]] <<- if (kind == "ammi") {
        tr <- simulate_trial(5, 7, n_terms = n_terms, n_replicates = 2, seed = 11)
        fit_ammi(tr, "yield", "genotype", "environment", n_terms = n_terms,
                 model = if (is.null(model)) "ammi" else model, variance = variance, chains = 2, iter = 200, warmup = 100, seed = 1,
                 progress = FALSE)
      } else {
        tr <- simulate_trial(5, 7, model = "eberhart_russell", n_replicates = 2, seed = 11,
                             deviation_sd = c(0.3, 0.6, 1, 1.5, 2))
        fit_stability(tr, "yield", "genotype", "environment",
                      model = if (is.null(model)) "eberhart_russell" else model,
                      chains = 2, iter = 200, warmup = 100, seed = 1, progress = FALSE)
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

# An 80-genotype, 34-environment trial with half its cells untested, as large as the
# breeding trials the views must stay readable on; fitted once per test run.
big_fit <- local({
  cache <- list()
  function(model = "ammi") {
    if (is.null(cache[[model]])) {
      tr <- simulate_trial(80, 34, n_replicates = 2, absent_cells = 0.5, seed = 3)
      cache[[model]] <<- fit_ammi(tr, "yield", "genotype", "environment", n_terms = 2,
                                  model = model, chains = 2, iter = 200, warmup = 100,
                                  seed = 1, progress = FALSE)
    }
    cache[[model]]
  }
})
