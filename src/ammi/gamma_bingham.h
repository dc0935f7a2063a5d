#ifndef KORVANE_AMMI_GAMMA_BINGHAM_H
#define KORVANE_AMMI_GAMMA_BINGHAM_H

#include "ammi/ammi_types.h"
#include "ammi/complement_eigen.h"

// The environment scores under per-environment variances: gamma_k has the
// Bingham-von Mises-Fisher full conditional exp(b' g - (r/2) lambda_k^2 g' diag(w) g) on
// the unit vectors orthogonal to its constraints (Hoff 2009). Its quadratic form is
// diagonal in ambient coordinates, so the eigenvectors come from the structured solver of
// complement_eigen.h, in O(J^2) per term; the library's dense solver on B' diag(d) B (B the
// Gram-Schmidt basis of the complement) serves when the weights are not all positive and
// finite or the structured solver fails. Both give V with the same sign convention, so
// they give the same draws up to rounding.
struct GammaBingham {
  ComplementEigen eigen;  // of diag(-w); the terms' factors (r/2) lambda_k^2 only scale it
  arma::vec w;
  bool structured = false;
};

// Prepares the draws of one iteration for the column weights w.
void start_gamma_bingham(const arma::vec& w, GammaBingham& g);

// Redraws column k of gamma for the linear coefficient b (J entries) and term size lam.
void draw_gamma_bingham(const AmmiData& data, AmmiState& state, arma::uword k,
                        const arma::vec& b, double lam, GammaBingham& g);

#endif
