#ifndef KORVANE_DRAWS_DIAGNOSTICS_H
#define KORVANE_DRAWS_DIAGNOSTICS_H

#include "common/rcpp_armadillo.h"

// The rank-normalised split R-hat and the bulk and tail effective sample sizes of every
// column of `draws` (n_chains chains of equal length, one after the other, in its rows):
// list(rhat, ess_bulk, ess_tail), NA where the posterior package gives NA.
Rcpp::List kor_diagnostics_cpp(const arma::mat& draws, int n_chains);

#endif
