/*
 * Replaces one column of gamma by a Bingham draw constrained by its other columns.
 */
#include "ammi/gamma_bingham.h"

#include "scores/bases.h"

void draw_gamma_bingham(const AmmiData& data, AmmiState& state, arma::uword k,
                        const arma::vec& b, double lam, DiagonalBingham& g) {
  arma::mat n;
  // Unless tau is held, the ones vector joins the constraints, leaving row means to tau.
  constraint_matrix_into(state.gamma, k, !data.hold_tau, n);
  const arma::vec gamma = state.gamma.col(k);
  const double scale = (static_cast<double>(data.n_rep) / 2.0) * lam * lam;
  arma::vec column;
  draw_diagonal_bingham(n, gamma, b, scale, g, column);
  state.gamma.col(k) = column;
}
