#ifndef KORVANE_STAB_STEPS_H
#define KORVANE_STAB_STEPS_H

#include "stab/stab_types.h"

// x = H' theta with theta ~ N(0, v I) a priori and each x_k contributing a likelihood of
// precision w_k and linear term t_k: one Cholesky factorisation, three triangular solves.
arma::vec draw_sum_zero_effects(const arma::mat& h, const arma::vec& w, const arma::vec& t,
                                double v);

// One Gibbs iteration: weights, mu, g, h, b, d, sigma2, sd2; leaves state.fitted.
void stab_iteration(const StabData& data, StabState& state);

#endif
