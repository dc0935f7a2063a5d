#ifndef KORVANE_STAB_KOR_STAB_H
#define KORVANE_STAB_KOR_STAB_H

#include "common/rcpp_armadillo.h"

// The stability-model routine: y = mu + g_i + (1 + b_i) h_j + d_ij + e.
Rcpp::List kor_stab_cpp(const arma::mat& cell_sum, const arma::mat& cell_ss,
                        const arma::mat& cell_n, int model_kind, Rcpp::List priors,
                        Rcpp::List inits, int n_iter, Rcpp::IntegerVector keep,
                        const arma::vec& y_obs, const Rcpp::IntegerVector& y_cell,
                        bool pointwise);

#endif
