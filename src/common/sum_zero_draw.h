#ifndef KORVANE_COMMON_SUM_ZERO_DRAW_H
#define KORVANE_COMMON_SUM_ZERO_DRAW_H

#include "common/rcpp_armadillo.h"

// Effects that must sum to zero are drawn as free coordinates theta in the orthonormal
// contrast basis H = sum_zero_basis(n) and mapped back as H' theta, so that every draw sums
// to zero by construction. H is applied in O(n) from its closed form (helmert_solve.h).
// Two laws occur, one function each.

// Coordinates independent given the rest, all with the same data precision: theta_k has
// the prior N(m_k, prior_var) and the datum (H means)_k of precision data_prec. The n - 1
// normals are drawn in coordinate order. For n = 1 the result is 0 without a draw.
void draw_sum_zero_shared(const arma::vec& means, const arma::vec& m, double prior_var,
                          double data_prec, arma::vec& effects);

// Coordinates coupled by per-element weights: theta ~ N(P^-1 H t, P^-1) with
// P = H diag(w) H' + I / v, that is a prior N(0, v) per coordinate and element k of the
// effects contributing precision w_k and linear term t_k. By the structured factor in O(n)
// where that is numerically interchangeable with a dense Cholesky factorisation of P, and
// by the dense factorisation (with its messages, "chol(): decomposition failed") where it is
// not. For n = 1 the result is [0] without a draw.
arma::vec draw_sum_zero_effects(const arma::mat& h, const arma::vec& w, const arma::vec& t,
                                double v);

#endif
