# Export of the draws to the posterior and coda packages. Variable names carry the data's
# labels, e.g. "tau[G1]", "alpha[G1,PC1]", "sigma2[E3]".

flat_names <- function(name, x) {
  labels <- dimnames(x)[-1L]
  if (length(labels) == 0L) return(name)
  grid <- expand.grid(labels, stringsAsFactors = FALSE)
  paste0(name, "[", do.call(paste, c(grid, sep = ",")), "]")
}

# One chain's draws as a matrix, one column per scalar quantity.
chain_matrix <- function(draws, keys) {
  cols <- lapply(keys, function(key) {
    x <- draws[[key]]
    if (is.null(dim(x))) {
      m <- matrix(x, ncol = 1L)
      colnames(m) <- key
    } else {
      m <- matrix(x, nrow = dim(x)[1L], ncol = prod(dim(x)[-1L]))
      colnames(m) <- if (is.null(dimnames(x)[[2L]])) key else flat_names(key, x)
    }
    m
  })
  do.call(cbind, cols)
}

# The stored quantities a fit exports, in the order of variable_table.
export_keys <- function(fit) fit_variables(fit)$variable

draws_cube <- function(fit, keys = export_keys(fit)) {
  mats <- lapply(fit$draws, chain_matrix, keys = keys)
  cube <- array(unlist(mats, use.names = FALSE),
                c(nrow(mats[[1L]]), ncol(mats[[1L]]), length(mats)))
  cube <- aperm(cube, c(1L, 3L, 2L))
  dimnames(cube) <- list(iteration = NULL, chain = NULL, variable = colnames(mats[[1L]]))
  cube
}

#' Posterior draws of a korvane fit in the formats of posterior and coda
#'
#' Every stored quantity becomes one variable per label: for AMMI fits `mu`, `sigma2`
#' (or `sigma2[<environment>]`), `tau[<genotype>]`, `delta[<environment>]`,
#' `lambda[PCk]`, `alpha[<genotype>,PCk]`, `gamma[<environment>,PCk]` and `deviance`; for
#' stability fits `mu`, `sigma2`, `g[...]`, `h[...]`, `b[...]` (slope 1 + b), `sd2`,
#' `d[<genotype>,<environment>]` and `deviance`. Every conversion of the posterior
#' package works on a fit (`as_draws()` gives a `draws_array`), and so do the functions
#' built on them, such as [posterior::summarise_draws()] and the `mcmc_*()` plots of
#' bayesplot. `variables()`, `nvariables()`, `ndraws()`, `nchains()`, `niterations()` and
#' `subset_draws()` answer for the fit as for its `draws_array`, and bayesplot's
#' functions also take the fit itself (through `as.array()`: the draws as an
#' iteration x chain x variable array; `as.matrix()` gives one row per draw). In
#' `as_draws_rvars()` each quantity is one random variable with the genotype, environment
#' and term labels as its dimension names.
#'
#' @param x A fit from [fit_ammi()] or [fit_stability()].
#' @param ... Not used, except by `subset_draws()`, which passes them on to
#'   [posterior::subset_draws()] (`variable`, `iteration`, `chain`, `draw`, ...).
#' @return A `draws_array`, `draws_list`, `draws_matrix`, `draws_df` or `draws_rvars`, a
#'   [coda::mcmc.list()], a plain array or matrix; the names or numbers asked for.
#' @examples
#' set.seed(2)
#' trial <- expand.grid(site = paste0("S", 1:4), line = paste0("L", 1:4))
#' trial$yield <- 6 + rnorm(4)[trial$line] + rnorm(4, 0, 2)[trial$site] + rnorm(16, 0, 0.3)
#' fit <- fit_stability(trial, "yield", "line", "site", chains = 2, iter = 100,
#'                      warmup = 50, seed = 1, progress = FALSE)
#' posterior::as_draws(fit)
#' posterior::summarise_draws(fit)
#' head(posterior::as_draws_df(fit)[, 1:4])
#' posterior::as_draws_rvars(fit)$g
#' posterior::ndraws(fit)
#' posterior::subset_draws(fit, variable = "sigma2")
#' coda::as.mcmc.list(fit)[[1]][1:3, 1:4]
#' if (requireNamespace("bayesplot", quietly = TRUE)) {
#'   bayesplot::mcmc_trace(fit, pars = c("mu", "sigma2"))
#' }
#' dim(as.array(fit))
#' @name korvane_draws
NULL

#' @rdname korvane_draws
#' @importFrom posterior as_draws
#' @export
as_draws.korvane_fit <- function(x, ...) {
  as_draws_array.korvane_fit(x)
}

#' @rdname korvane_draws
#' @importFrom posterior as_draws_array
#' @export
as_draws_array.korvane_fit <- function(x, ...) {
  check_draws(x, "x")
  posterior::as_draws_array(draws_cube(x))
}

#' @rdname korvane_draws
#' @export
as.array.korvane_fit <- function(x, ...) {
  check_draws(x, "x")
  draws_cube(x)
}

#' @rdname korvane_draws
#' @export
as.matrix.korvane_fit <- function(x, ...) {
  cube <- as.array.korvane_fit(x)
  d <- dim(cube)
  matrix(cube, d[1L] * d[2L], d[3L], dimnames = list(NULL, dimnames(cube)[[3L]]))
}

#' @rdname korvane_draws
#' @importFrom posterior as_draws_df
#' @export
as_draws_df.korvane_fit <- function(x, ...) {
  posterior::as_draws_df(as_draws_array.korvane_fit(x))
}

#' @rdname korvane_draws
#' @importFrom posterior as_draws_list
#' @export
as_draws_list.korvane_fit <- function(x, ...) {
  posterior::as_draws_list(as_draws_array.korvane_fit(x))
}

#' @rdname korvane_draws
#' @importFrom posterior as_draws_matrix
#' @export
as_draws_matrix.korvane_fit <- function(x, ...) {
  posterior::as_draws_matrix(as_draws_array.korvane_fit(x))
}

#' @rdname korvane_draws
#' @importFrom posterior variables
#' @export
variables.korvane_fit <- function(x, ...) {
  posterior::variables(as_draws_array.korvane_fit(x))
}

#' @rdname korvane_draws
#' @importFrom posterior nvariables
#' @export
nvariables.korvane_fit <- function(x, ...) length(variables.korvane_fit(x))

#' @rdname korvane_draws
#' @importFrom posterior ndraws
#' @export
ndraws.korvane_fit <- function(x) {
  check_draws(x, "x")
  length(x$draws[[1L]]$mu) * x$chains
}

#' @rdname korvane_draws
#' @importFrom posterior nchains
#' @export
nchains.korvane_fit <- function(x) x$chains

#' @rdname korvane_draws
#' @importFrom posterior niterations
#' @export
niterations.korvane_fit <- function(x) {
  check_draws(x, "x")
  length(x$draws[[1L]]$mu)
}

#' @rdname korvane_draws
#' @importFrom posterior subset_draws
#' @export
subset_draws.korvane_fit <- function(x, ...) {
  posterior::subset_draws(as_draws_array.korvane_fit(x), ...)
}

#' @rdname korvane_draws
#' @importFrom posterior as_draws_rvars
#' @export
as_draws_rvars.korvane_fit <- function(x, ...) {
  check_draws(x, "x")
  rvars <- lapply(export_keys(x), function(key) {
    posterior::rvar(stack_draws(x, key), nchains = x$chains)
  })
  posterior::as_draws_rvars(stats::setNames(rvars, export_keys(x)))
}

#' @rdname korvane_draws
#' @importFrom coda as.mcmc.list
#' @method as.mcmc.list korvane_fit
#' @export
as.mcmc.list.korvane_fit <- function(x, ...) {
  check_draws(x, "x")
  keys <- export_keys(x)
  start <- x$warmup + 1L
  coda::mcmc.list(lapply(x$draws, function(chain) {
    coda::mcmc(chain_matrix(chain, keys), start = start, thin = x$thin)
  }))
}
