#' korvane: Bayesian AMMI, GGE and stability models for multi-environment trials
#'
#' The package samples the posterior of AMMI and GGE models and of Finlay-Wilkinson,
#' Eberhart-Russell and Shukla stability models with exact Gibbs samplers written in C++.
#'
#' @keywords internal
#' @useDynLib korvane, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
