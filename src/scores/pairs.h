#ifndef KORVANE_SCORES_PAIRS_H
#define KORVANE_SCORES_PAIRS_H

#include "scores/bases.h"
#include "scores/complement_basis.h"
#include "common/rcpp_armadillo.h"

// Where the complement of one score column is a line, the per-term draws can only flip
// signs; a sweep over the column pairs lets the columns turn within their common plane.
//
// For a pair (U_b, U_j) = B O, with B an orthonormal basis of the plane left free by the
// other columns (and the all-ones vector when with_ones), the matrix von Mises-Fisher
// density exp(c_b' U_b + c_j' U_j) is von Mises in the angle of O for each sign of det O,
// and the two signs have total mass proportional to I0 of their concentrations. This
// draws (u_b, u_j) from that law: one uniform for the sign, then one uniform angle or the
// draws of one von Mises variate.
void draw_pair_in_plane(const ComplementBasis& plane, const arma::vec& c_b, const arma::vec& c_j,
                        arma::vec& u_b, arma::vec& u_j);

// One sweep over the pairs b < j of the columns of the orthonormal U, in lexicographic
// order, each drawn by draw_pair_in_plane from the parameter columns of C. A pair whose
// plane is not two-dimensional is left as it is, without a draw. accept(b, j, u_b, u_j)
// decides whether the proposal replaces the pair: always, under the matrix von
// Mises-Fisher law itself, or by a Metropolis-Hastings test for a target with a further
// quadratic part, for which this law is the proposal.
template <typename Accept>
void sweep_pairs(arma::mat& U, const arma::mat& C, bool with_ones, Accept accept) {
  const arma::uword n_cols = U.n_cols;
  if (n_cols < 2) return;
  ComplementBasis plane;
  arma::mat others;
  arma::vec u_b;
  arma::vec u_j;
  for (arma::uword b = 0; b + 1 < n_cols; ++b) {
    for (arma::uword j = b + 1; j < n_cols; ++j) {
      pair_constraints_into(U, b, j, with_ones, others);
      plane.rebuild(others);
      if (plane.n_cols() != 2) continue;
      draw_pair_in_plane(plane, C.col(b), C.col(j), u_b, u_j);
      if (!accept(b, j, u_b, u_j)) continue;
      U.col(b) = u_b;
      U.col(j) = u_j;
    }
  }
}

// The sweep under the matrix von Mises-Fisher law exp(trace(C' U)): every proposal is a
// draw from the pair's full conditional.
inline void draw_vmf_pairs(arma::mat& U, const arma::mat& C, bool with_ones) {
  sweep_pairs(U, C, with_ones, [](arma::uword, arma::uword, const arma::vec&, const arma::vec&) {
    return true;
  });
}

#endif
