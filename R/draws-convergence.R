# Convergence diagnostics of many quantities at once: the rank-normalised split R-hat and
# the bulk and tail effective sample sizes of Vehtari, Gelman, Simpson, Carpenter and
# Buerkner (2021, Bayesian Analysis 16, 667-718), as the posterior package computes them
# one quantity at a time. A run that stops when its targets are met checks every cell
# mean besides the summary's parameters (tens of thousands of quantities on a large
# trial) after each stretch, so every quantity is taken in compiled code
# (src/draws/diagnostics.cpp), column by column.

#' R-hat, bulk ESS and tail ESS of every quantity of a draws cube
#'
#' @param cube A numeric array [iteration, chain, quantity].
#' @return A data frame with `variable`, `rhat`, `ess_bulk` and `ess_tail` (NA where the
#'   posterior package gives NA: constant or non-finite draws, fewer than 3 per half
#'   chain).
#' @noRd
convergence_diagnostics <- function(cube) {
  d <- dim(cube)
  names <- dimnames(cube)[[3L]] %||% as.character(seq_len(d[3L]))
  flat <- matrix(as.double(cube), ncol = d[3L])
  out <- .Call(`_korvane_kor_diagnostics_cpp`, flat, as.integer(d[2L]))
  data.frame(variable = names, rhat = out$rhat, ess_bulk = out$ess_bulk,
             ess_tail = out$ess_tail, stringsAsFactors = FALSE)
}
