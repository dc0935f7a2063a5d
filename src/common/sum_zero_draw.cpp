/*
 * Draws normal effects through free coordinates: their conditional mean and precision are formed,
 * noise from R's normal generator is added, and the transposed contrasts map the sum back.
 */
#include "common/sum_zero_draw.h"

#include <cmath>

#include "common/helmert_solve.h"

void draw_sum_zero_shared(const arma::vec& means, const arma::vec& m, double prior_var,
                          double data_prec, arma::vec& effects) {
  arma::vec u;
  helmert_apply(means, u);
  const double prec = 1.0 / prior_var + data_prec;
  const double root = std::sqrt(prec);
  for (arma::uword k = 0; k < u.n_elem; ++k) {
    // The u(k) on the right is still the projected mean. With prior_var 1 and data_prec 3, prec is
    // 4 and the noise has standard deviation 1/2.
    u(k) = (m(k) / prior_var + data_prec * u(k)) / prec + ::norm_rand() / root;
  }
  helmert_apply_t(u, effects);
}

arma::vec draw_sum_zero_effects(const arma::mat& h, const arma::vec& w, const arma::vec& t,
                                double v) {
  const arma::uword m = h.n_rows;
  if (m == 0) return arma::vec(h.n_cols, arma::fill::zeros);
  if (helmert_draw_is_safe(w, v)) {
    arma::vec x;
    helmert_draw(w, t, v, x);
    return x;
  }
  arma::mat prec = h * arma::diagmat(w) * h.t();
  prec.diag() += 1.0 / v;
  const arma::vec u = h * t;
  const arma::mat upper = arma::chol(prec);
  const arma::vec mean =
      arma::solve(arma::trimatu(upper), arma::solve(arma::trimatl(upper.t()), u));
  arma::vec z(m);
  for (arma::uword k = 0; k < m; ++k) z(k) = ::norm_rand();
  // As prec = U'U, solving U x = z gives x the covariance U^-1 U^-T = prec^-1.
  const arma::vec theta = mean + arma::solve(arma::trimatu(upper), z);
  return h.t() * theta;
}
