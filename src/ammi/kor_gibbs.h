#ifndef KORVANE_AMMI_KOR_GIBBS_H
#define KORVANE_AMMI_KOR_GIBBS_H

#include "common/rcpp_armadillo.h"

// The augmenting AMMI routine, which completes unbalanced cells by data augmentation: cell
// (i, j) is normal with mean
// mu + tau_i + delta_j + sum_k lambda_k alpha_ik gamma_jk.
Rcpp::List kor_gibbs_cpp(const arma::mat& cell_sum, const arma::mat& cell_ss,
                         const arma::mat& cell_n, int n_rep, int n_terms, bool hold_tau,
                         bool sigma2_by_col, Rcpp::List priors, Rcpp::List inits,
                         const arma::mat& alpha_ref, bool align_sign, int n_iter,
                         const Rcpp::IntegerVector& keep, const arma::vec& y_obs,
                         const arma::uvec& y_cell, bool pointwise);

#endif
