#ifndef KORVANE_AMMI_GAMMA_BINGHAM_H
#define KORVANE_AMMI_GAMMA_BINGHAM_H

#include "ammi_model/ammi_types.h"
#include "scores/diagonal_bingham.h"

// Redraws column k of gamma for the linear coefficient b (J entries) and term size lam,
// with scale (r / 2) lam^2.
void draw_gamma_bingham(const AmmiData& data, AmmiState& state, arma::uword k,
                        const arma::vec& b, double lam, DiagonalBingham& g);

#endif
