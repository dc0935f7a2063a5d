# DIC from the deviance the sampler records for every kept draw.

#' Deviance information criterion of a korvane fit
#'
#' DIC = mean deviance + p_D, with p_D = mean deviance - deviance at the posterior mean
#' (of the cell means and the error variances); `p_v`, half the variance of the deviance,
#' is reported as an alternative effective number of parameters. The sampler records the
#' deviance of every kept draw; the posterior means of the cell means are formed after the
#' run, a block of cells at a time within `options(korvane.block_bytes)`.
#'
#' @param fit A fit from [fit_ammi()] or [fit_stability()].
#' @return A named numeric vector: `dic`, `p_d`, `mean_deviance`, `deviance_at_mean`,
#'   `p_v`.
#' @examples
#' set.seed(2)
#' trial <- expand.grid(site = paste0("S", 1:4), line = paste0("L", 1:4))
#' trial$yield <- 6 + rnorm(4)[trial$line] + rnorm(4, 0, 2)[trial$site] + rnorm(16, 0, 0.3)
#' fit <- fit_stability(trial, "yield", "line", "site", chains = 2, iter = 100,
#'                      warmup = 50, seed = 1)
#' dic(fit)
#' @export
dic <- function(fit) {
  check_fit(fit)
  check_draws(fit)
  deviance <- stack_draws(fit, "deviance")
  if (length(deviance) < 2L) {
    cli::cli_abort("DIC needs at least two kept draws; {.arg fit} has {length(deviance)}.")
  }
  sigma2 <- sigma2_draws(fit)
  v <- if (is.matrix(sigma2)) colMeans(sigma2) else mean(sigma2)
  # from the centred and scaled plots, whose sums of squares keep their digits
  u <- fit_units(fit)
  model <- in_model_units(fit)
  means <- convert_units(fitted.korvane_fit(fit), "location", u, "model")
  at_mean <- convert_units(cell_deviance(model$data, means, convert_units(v, "variance", u,
                                                                         "model")),
                           "deviance", u, "data")
  mean_dev <- mean(deviance)
  c(dic = 2 * mean_dev - at_mean, p_d = mean_dev - at_mean, mean_deviance = mean_dev,
    deviance_at_mean = at_mean, p_v = stats::var(deviance) / 2)
}

# -2 log-likelihood of the plots from the cell summaries, given the cell means and the
# error variance (one, or one per environment).
cell_deviance <- function(data, means, sigma2) {
  n <- data$cell_n
  v <- matrix(sigma2, nrow(n), ncol(n), byrow = TRUE)
  seen <- n > 0
  sum(((data$cell_ss - 2 * means * data$cell_sum + n * means^2) / v +
         n * log(2 * pi * v))[seen])
}
