# The app's calls that name an interval level, in one place with their text in the code
# handed out: every interval the app shows is central, of level `app_level` unless the
# user picks another for predictions.

app_level <- 0.9

# A view of a fit (plot method types), drawn with credible regions of level `app_level`.
app_plot_fit <- function(fit, type) {
  plot(fit, type = type, probs = app_level)
}

app_rank_probabilities <- function(fit, increase) {
  rank_probabilities(fit, increase = increase, probs = app_level)
}

# Cell means or predictions of new plots for genotype-environment pairs, with the central
# interval of `level`; its quantile columns are renamed `lower` and `upper`.
app_predict <- function(fit, pairs, interval, level) {
  out <- stats::predict(fit, newdata = pairs, interval = interval, probs = level)
  names(out)[seq(ncol(out) - 1L, ncol(out))] <- c("lower", "upper")
  out
}

# The same call as text, for the code the app hands out.
app_predict_code <- function(interval, level) {
  sprintf("predict(fit, newdata = pairs, interval = %s, probs = %s)", deparse(interval),
          format(level))
}
