#ifndef KORVANE_COMMON_HELMERT_SOLVE_H
#define KORVANE_COMMON_HELMERT_SOLVE_H

#include "common/rcpp_armadillo.h"

// Linear-cost Gaussian draw of sum-to-zero effects in the Helmert-type basis H of order n
// (the rows of sum_zero_basis(n)): theta ~ N(P^-1 H t, P^-1) with
// P = H diag(w) H' + I / v, returned as x = H' theta.
//
// H has a lower-triangular zero pattern and a constant tail in each row, so P is diagonal
// plus a symmetric rank-one-per-triangle (semiseparable) matrix and its Cholesky factor has
// the same shape: R(i, i) on the diagonal and R(i, j) = beta_i q_j above it. Factor,
// solves and the maps t -> H t and theta -> H' theta then cost O(n) each.

// True when the structured draw is numerically interchangeable with the dense
// factorisation: finite non-negative weights, a finite positive v and a bounded condition
// number. The eigenvalues of P lie in [1/v, 1/v + max(w)] (H has orthonormal rows), so
// cond(P) <= 1 + v max(w); we ask for at most 1e12, far from where a dense Cholesky of the
// formed matrix could fail or a triangular solve warn.
bool helmert_draw_is_safe(const arma::vec& w, double v);

// The structured factor of P.
struct HelmertFactor {
  arma::vec diag;  // R(i, i)
  arma::vec beta;  // row factor of the strict upper triangle
  arma::vec q;     // column factor of the strict upper triangle
};

// Factor P for the weights w (n entries) and prior variance v; n >= 2.
void helmert_factor(const arma::vec& w, double v, HelmertFactor& f);

// In place: y <- R'^-1 y, and y <- R^-1 y.
void helmert_solve_lower(const HelmertFactor& f, arma::vec& y);
void helmert_solve_upper(const HelmertFactor& f, arma::vec& y);

// H t (n - 1 entries) and H' theta (n entries), without forming H.
void helmert_apply(const arma::vec& t, arma::vec& out);
void helmert_apply_t(const arma::vec& theta, arma::vec& out);

// Factor of the same precision bordered by one more coordinate mu in front:
//   [[p00, q'], [q, P]] with q = H w, the border of X' diag(w) X for X = [1, H'].
// Its upper Cholesky factor is [[sqrt(p00), q' / sqrt(p00)], [0, R_S]], where R_S factors
// the Schur complement P - q q' / p00. That keeps P's semiseparable shape (off-diagonal
// q_j (p_i - q_i / p00) for i < j), so R_S has the HelmertFactor form and all of it costs
// O(n). p00 = sum(w) + prior precision of mu.
struct BorderedFactor {
  double r00 = 0.0;
  HelmertFactor schur;
};
void bordered_factor(const arma::vec& w, double v, double p00, BorderedFactor& f);

// In place on theta = (mu, coordinates): theta <- R'^-1 theta, and theta <- R^-1 theta.
void bordered_solve_lower(const BorderedFactor& f, arma::vec& theta);
void bordered_solve_upper(const BorderedFactor& f, arma::vec& theta);

// The whole draw: the same n - 1 calls of norm_rand() in the same order as the dense
// algorithm, so both give the same x up to rounding.
void helmert_draw(const arma::vec& w, const arma::vec& t, double v, arma::vec& x);

#endif
