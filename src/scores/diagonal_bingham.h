#ifndef KORVANE_SCORES_DIAGONAL_BINGHAM_H
#define KORVANE_SCORES_DIAGONAL_BINGHAM_H

#include "scores/complement_eigen.h"

// A unit score column with the Bingham-von Mises-Fisher law exp(b' y - scale y' diag(w) y)
// on the unit vectors orthogonal to its constraints (Hoff 2009). The quadratic form is
// diagonal in ambient coordinates, so the eigenvectors come from the structured solver of
// complement_eigen.h, in O(n^2) per constraint; the library's dense solver on
// B' diag(w) B (B the Gram-Schmidt basis of the complement) serves when the weights are
// not all positive and finite or the structured solver fails. Both give V with the same
// sign convention, so they give the same draws up to rounding. Where the complement is a
// line only the sign is drawn, from the linear part alone (the quadratic part is equal at
// both signs).
//
// Two samplers use it: the augmenting one for the environment scores under per-environment
// variances (w the inverse variances, shared by every term of an iteration), and the
// observed-data one for both score matrices (w the observed weights of each cell summed
// against the other score, one w per term).
struct DiagonalBingham {
  ComplementEigen eigen;  // of diag(-w); the factor scale only scales it
  arma::vec w;
  bool structured = false;
};
// Prepares the draws for the weights w (every draw until the next call shares them).
void start_diagonal_bingham(const arma::vec& w, DiagonalBingham& g);

// One update of the unit vector x, orthogonal to the columns of constraints, under the
// law above; the result in out.
void draw_diagonal_bingham(const arma::mat& constraints, const arma::vec& x, const arma::vec& b,
                           double scale, DiagonalBingham& g, arma::vec& out);

#endif
