#ifndef KORVANE_OBSERVED_KOR_OBSERVED_H
#define KORVANE_OBSERVED_KOR_OBSERVED_H

#include "common/rcpp_armadillo.h"

// The observed-data AMMI routine: the AMMI and GGE models of kor_gibbs_cpp, sampled from
// the observed plots without completing any cell. The result has the augmenting routine's shape;
// "accept" holds the acceptance rate of the core move (NA when it never ran). Beyond that
// model, priors holding nu_tau and s2_tau (and no tau_var) make the genotype effects random
// with a drawn variance, and priors holding nu_r and s2_r add cell effects; inits then hold
// sigma2_tau and sigma2_r, and the store "components" their draws (0 where not drawn).
Rcpp::List kor_observed_cpp(const arma::mat& cell_sum, const arma::mat& cell_ss,
                            const arma::mat& cell_n, int n_terms, bool hold_tau,
                            bool sigma2_by_col, Rcpp::List priors, Rcpp::List inits,
                            const arma::mat& alpha_ref, bool align_sign, int n_iter, const Rcpp::IntegerVector& keep, const arma::vec& y_obs,
                            const arma::uvec& y_cell, bool pointwise);

#endif
