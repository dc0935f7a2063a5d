# Starting values of stability fits: a classical regression fit, and a per-chain jitter of
# it.

#' @exportS3Method
classical_start.korvane_stability <- function(fit) classical_stability(fit$data, fit$model)

#' @exportS3Method
jitter_start.korvane_stability <- function(fit, start) {
  jitter_stability_start(start, model_info(fit$model)$slopes)
}

#' Classical stability starting values
#'
#' An additive least-squares fit (empty cells imputed) gives the grand mean, genotype and
#' environment effects; each genotype's regression on the environment effects gives its
#' slope; the scatter about the lines gives the deviation variances.
#' @noRd
classical_stability <- function(data, model) {
  info <- model_info(model)
  additive <- classical_ammi(data, 0L, "ammi", "common")
  n <- data$cell_n
  seen <- n > 0
  y <- ifelse(seen, data$cell_sum / pmax(n, 1), NA_real_)
  g <- additive$tau
  h <- additive$delta
  residual <- y - additive$mu - g
  b <- numeric(length(g))
  if (info$slopes) {
    for (i in seq_along(g)) {
      hs <- h[seen[i, ]]
      if (sum(hs^2) > 0) b[i] <- sum(hs * residual[i, seen[i, ]]) / sum(hs^2) - 1
    }
    b <- b - mean(b)
  }
  line <- additive$mu + g + outer(1 + b, h)
  dev2 <- ifelse(seen, (y - line)^2, NA_real_)
  v <- response_variance(data)
  floor <- 1e-3 * v
  within_df <- sum(n[seen] - 1)
  sigma2 <- if (within_df > 0) {
    sum(data$cell_ss[seen] - data$cell_sum[seen]^2 / n[seen]) / within_df
  } else {
    mean(dev2, na.rm = TRUE) / 2
  }
  sd2 <- if (info$deviation == "shared") mean(dev2, na.rm = TRUE) else
    vapply(seq_along(g), function(i) mean(dev2[i, ], na.rm = TRUE), numeric(1))
  list(mu = additive$mu, sigma2 = max(sigma2, floor), g = unname(g), h = unname(h),
       b = b, sd2 = pmax(sd2, floor))
}

jitter_stability_start <- function(start, slopes) {
  spread <- 0.1 * sqrt(start$sigma2)
  start$mu <- start$mu + stats::rnorm(1L, 0, spread)
  start$g <- centre(start$g + stats::rnorm(length(start$g), 0, spread))
  start$h <- centre(start$h + stats::rnorm(length(start$h), 0, spread))
  if (slopes) start$b <- centre(start$b + stats::rnorm(length(start$b), 0, 0.05))
  start$sigma2 <- start$sigma2 * exp(stats::rnorm(1L, 0, 0.2))
  start$sd2 <- start$sd2 * exp(stats::rnorm(length(start$sd2), 0, 0.2))
  start
}
