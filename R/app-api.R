# The app's calls that name an interval level, in one place with their text in the code
# handed out: every interval the app shows is central, of level `app_level` unless the
# user picks another for predictions.

app_level <- 0.9

# The plot types of a fit's two views: `biplot` (the first two terms; with one term the
# mean against the first term's scores; none without terms or for a stability model) and
# `stability` (mean against stability, or mean against slope for a stability model).
app_view_types <- function(model, n_terms) {
  if (!model %in% c("ammi", "gge")) return(list(biplot = NULL, stability = "mean_slope"))
  list(biplot = if (n_terms >= 2L) "biplot" else if (n_terms == 1L) "ammi1",
       stability = "mean_stability")
}

# A view of a fit (plot method types), drawn with credible regions of level `app_level`.
app_plot_fit <- function(fit, type) {
  plot(fit, type = type, probs = app_level)
}

app_plot_code <- function(type) {
  sprintf("plot(fit, type = %s, probs = %s)", deparse(type), format(app_level))
}

app_rank_probabilities <- function(fit, increase) {
  rank_probabilities(fit, increase = increase, probs = app_level)
}

app_rank_code <- function(increase) {
  sprintf("ranks <- rank_probabilities(fit, increase = %s, probs = %s)", increase,
          format(app_level))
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
