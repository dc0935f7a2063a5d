# The app's calls that name an interval level, in one place (with their text in the code
# handed out): plots and ranks take it as a central level `prob`, predict() as the
# quantiles `probs`.

app_level <- 0.9

# A view of a fit (plot method types), drawn with credible regions of level `app_level`.
app_plot_fit <- function(fit, type) {
  plot(fit, type = type, prob = app_level)
}

app_rank_probabilities <- function(fit, increase) {
  rank_probabilities(fit, increase = increase, prob = app_level)
}

# Cell means or predictions of new plots for genotype-environment pairs, with the central
# interval of `level`; the quantile columns are renamed `lower` and `upper`.
app_predict <- function(fit, pairs, interval, level) {
  tail <- (1 - level) / 2
  out <- stats::predict(fit, newdata = pairs, interval = interval, probs = c(tail, 1 - tail))
  names(out)[seq(ncol(out) - 1L, ncol(out))] <- c("lower", "upper")
  out
}

# The same call as text, for the code the app hands out.
app_predict_code <- function(interval, level) {
  tail <- (1 - level) / 2
  sprintf("predict(fit, newdata = pairs, interval = %s, probs = c(%s, %s))",
          deparse(interval), format(tail), format(1 - tail))
}
