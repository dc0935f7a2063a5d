#ifndef KORVANE_COMMON_SUM_ZERO_BASIS_H
#define KORVANE_COMMON_SUM_ZERO_BASIS_H

#include "common/rcpp_armadillo.h"

// Orthonormal Helmert-type contrasts of order n, (n - 1) x n. Effects that must sum to
// zero are drawn as free coordinates t and mapped back as C' * t.
arma::mat sum_zero_basis(int n);

#endif
