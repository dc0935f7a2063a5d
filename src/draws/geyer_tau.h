#ifndef KORVANE_DRAWS_GEYER_TAU_H
#define KORVANE_DRAWS_GEYER_TAU_H

#include "common/rcpp_armadillo.h"

// Integrated autocorrelation times by Geyer's initial monotone sequence, for quantities
// whose chains (n_chains per quantity, next to each other) are the centred columns of
// `centred` (one column per chain, m rows). `scale` turns a chain's lagged sum of products
// into its autocovariance; `mean_var` and `var_plus` are each quantity's averaged
// within-chain variance and its pooled variance estimate. The autocorrelations are formed
// lag by lag and only as far as the sequence needs them; a quantity whose sequence has not
// ended after `max_pairs` pairs of lags gets NA: list(tau = one per quantity).
Rcpp::List kor_geyer_tau_cpp(const arma::mat& centred, const arma::vec& scale,
                             const arma::vec& mean_var, const arma::vec& var_plus,
                             int n_chains, int max_pairs);

#endif
