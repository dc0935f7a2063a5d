// Random genotype effects: sigma2_tau and tau drawn as one block, sigma2_tau from its law
// with tau integrated out and then tau given it. Drawn one given the other, the two move
// slowly together where most genotypes are seen in one or two environments (each tau_i is
// then mostly prior, and the spread of the tau_i mostly restates sigma2_tau); with tau
// integrated out the draw of sigma2_tau does not depend on the current tau.
//
// Given everything else, the genotype effects on their plane 1' tau = 0 have the law of
// effects.cpp: diagonal precision D_i = W_i + 1 / s (W_i the weights summed over row i,
// s = sigma2_tau) and linear term l_i = b_i + p_i / s (b_i the weighted residuals of
// everything but tau, p = C' m_tau the prior mean on the plane), restricted to the plane.
// Integrating tau out over the plane leaves, as a function of s,
//   -1/2 sum_i log D_i - 1/2 log(1' D^-1 1) + 1/2 l' G l - (I - 1)/2 log s - |p|^2 / (2 s)
// with G = D^-1 - D^-1 1 1' D^-1 / (1' D^-1 1), the covariance on the plane: the
// determinant of the precision restricted to the plane is |D| (1' D^-1 1) / I.
#include <cmath>

#include "observed/observed_types.h"
#include "observed/variance_slice.h"

namespace {

struct GenotypeMarginal {
  const arma::vec& w_row;
  const arma::vec& b;
  const arma::vec& centre;
  double centre_ss;

  double log_lik(double x) const {
    const double inv_s = std::exp(-x);
    double log_det = 0.0;
    double total = 0.0;
    double quad = 0.0;
    double lin = 0.0;
    for (arma::uword i = 0; i < w_row.n_elem; ++i) {
      const double d = w_row(i) + inv_s;
      const double l = b(i) + centre(i) * inv_s;
      log_det += std::log(d);
      total += 1.0 / d;
      quad += l * l / d;
      lin += l / d;
    }
    const double dims = static_cast<double>(w_row.n_elem) - 1.0;
    return -0.5 * (log_det + std::log(total)) + 0.5 * (quad - lin * lin / total) -
           0.5 * dims * x - 0.5 * centre_ss * inv_s;
  }
};

}  // namespace

void draw_genotype_variance(const ObservedTables& tab, AmmiState& state, ComponentState& comp,
                            ObservedWork& work) {
  if (!tab.random.genotype) return;
  arma::mat& e = work.resid;
  add_to_rows_seen(tab.seen_by_col, e, state.tau);  // the residual of everything but tau
  const arma::vec w_row = seen_row_sums(tab.seen_by_row, work.weight);
  const arma::vec b = seen_row_sums(tab.seen_by_row, work.weight, e);
  const GenotypeMarginal law{w_row, b, tab.tau_centre, arma::dot(tab.tau_centre, tab.tau_centre)};
  comp.sigma2_tau = draw_half_t_variance(tab.random.tau, comp.sigma2_tau,
                                         [&law](double x) { return law.log_lik(x); });
  const double s = comp.sigma2_tau;
  const arma::vec d_inv = 1.0 / (w_row + 1.0 / s);
  draw_kriged_tau(d_inv, arma::accu(d_inv), b + tab.tau_centre / s, state.tau);
  add_to_rows_seen(tab.seen_by_col, e, -state.tau);
}
