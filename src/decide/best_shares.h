#ifndef KORVANE_DECIDE_BEST_SHARES_H
#define KORVANE_DECIDE_BEST_SHARES_H

#include "common/rcpp_armadillo.h"

// cells: [draws, genotypes x environments] cell means (genotype fastest). For every
// environment, each genotype's share of the places among the best n_best (the largest
// when increase, the smallest otherwise), summed over the draws: list(sums = I x J).
Rcpp::List kor_best_shares_cpp(const arma::mat& cells, int n_genotypes, int n_best,
                               bool increase);

#endif
