// Main effects and error variances of the AMMI sampler, and the completion of cells with
// missing replicates.
#include <cmath>
#include <limits>

#include "ammi/ammi_steps.h"

namespace {

// Replicates already present in a cell: the count truncated toward zero. A count that is
// not a number, or too large in size to be a replicate count at all, would otherwise ask
// for an undefined (in practice endless) number of draws per iteration.
int observed_count(double count, arma::uword i, arma::uword j) {
  const double n = std::trunc(count);
  if (!(n >= static_cast<double>(std::numeric_limits<int>::min()) &&
        n <= static_cast<double>(std::numeric_limits<int>::max()))) {
    Rcpp::stop("the count of cell (%u, %u) is %g, not a number of replicates",
               static_cast<unsigned>(i + 1), static_cast<unsigned>(j + 1), count);
  }
  return static_cast<int>(n);
}

// Effects that sum to zero, from the marginal means of the completed table: the free
// coordinates C * means are independent given v (C has orthonormal rows), each with n
// observations of variance v and a normal prior of mean m_k and variance prior_var.
arma::vec draw_contrast_effects(const arma::mat& c, const arma::vec& means, const arma::vec& m,
                                double prior_var, double n, double v) {
  const arma::vec u = c * means;
  const double q = v / prior_var;
  arma::vec t(u.n_elem);
  for (arma::uword k = 0; k < u.n_elem; ++k) {
    t(k) = (q * m(k) + n * u(k)) / (n + q) + std::sqrt(v / (n + q)) * ::norm_rand();
  }
  return c.t() * t;
}

}  // namespace

// Data augmentation: the missing replicates of every cell are drawn afresh from the
// current model, so that all further draws see a balanced table.
void complete_cells(const AmmiData& data, AmmiState& state) {
  const arma::mat fitted = ammi_fitted(state);
  const double r = data.n_rep;
  state.within_ss.zeros(data.n_col);
  for (arma::uword j = 0; j < data.n_col; ++j) {
    const double sd = std::sqrt(data.sigma2_by_col ? state.sigma2(j) : state.sigma2(0));
    for (arma::uword i = 0; i < data.n_row; ++i) {
      int n = observed_count(data.cell_n(i, j), i, j);
      double s = data.cell_sum(i, j);
      double ss = data.cell_ss(i, j);
      for (; n < data.n_rep; ++n) {
        const double y = fitted(i, j) + sd * ::norm_rand();
        s += y;
        ss += y * y;
      }
      state.cell_mean(i, j) = s / r;
      state.within_ss(j) += ss - s * s / r;
    }
  }
}

// With one variance and a balanced table the effects are orthogonal: each comes from
// marginal means of the cell means alone.
void draw_effects_common(const AmmiData& data, AmmiState& state) {
  const AmmiPriors& p = data.prior;
  const double v = state.sigma2(0);
  const double big_n = data.n_total;

  const double ybar = arma::mean(arma::vectorise(state.cell_mean));
  const double q_mu = v / p.mu_var;
  state.mu = (big_n * ybar + q_mu * p.mu_mean) / (big_n + q_mu) +
             std::sqrt(v / (big_n + q_mu)) * ::norm_rand();

  if (!data.hold_tau) {
    state.tau = draw_contrast_effects(data.c_row, arma::mean(state.cell_mean, 1), p.m_tau,
                                      p.tau_var, data.n_per_row, v);
  }
  state.delta = draw_contrast_effects(data.c_col, arma::mean(state.cell_mean, 0).t(),
                                      p.m_delta, p.delta_var, data.n_per_col, v);
}

// With one variance per column the column weights couple mu and delta, which are drawn
// jointly from their Gaussian full conditional; the row effects stay independent because
// C_I has orthonormal rows.
void draw_effects_by_col(const AmmiData& data, AmmiState& state) {
  const AmmiPriors& p = data.prior;
  const double r = data.n_rep;
  const arma::uword n_col = data.n_col;
  const arma::vec w0 = 1.0 / state.sigma2;
  const double big_w = arma::accu(w0);
  const arma::mat rm = state.cell_mean - interaction(state);

  if (!data.hold_tau) {
    const arma::vec ytil = (rm * w0) / big_w;
    const arma::vec u = data.c_row * ytil;
    const double prec = 1.0 / p.tau_var + r * big_w;
    arma::vec t(u.n_elem);
    for (arma::uword k = 0; k < u.n_elem; ++k) {
      t(k) = (p.m_tau(k) / p.tau_var + r * big_w * u(k)) / prec + ::norm_rand() / std::sqrt(prec);
    }
    state.tau = data.c_row.t() * t;
  }

  arma::mat centred = rm;
  centred.each_col() -= state.tau;
  const arma::vec c = arma::mean(centred, 0).t();
  const arma::vec w = data.n_per_col * w0;

  // X (mu, d) = mu + C_J' d.
  arma::mat x(n_col, n_col);
  x.col(0).ones();
  x.cols(1, n_col - 1) = data.c_col.t();

  arma::mat prec = x.t() * arma::diagmat(w) * x;
  arma::vec b = x.t() * (w % c);
  prec(0, 0) += 1.0 / p.mu_var;
  b(0) += p.mu_mean / p.mu_var;
  for (arma::uword k = 1; k < n_col; ++k) {
    prec(k, k) += 1.0 / p.delta_var;
    b(k) += p.m_delta(k - 1) / p.delta_var;
  }

  // prec = R' R: mean R^-1 R'^-1 b, and R^-1 z has covariance prec^-1.
  const arma::mat chol_r = arma::chol(prec);
  const arma::vec half = arma::solve(arma::trimatl(chol_r.t()), b);
  const arma::vec mean = arma::solve(arma::trimatu(chol_r), half);
  arma::vec z(n_col);
  for (arma::uword k = 0; k < n_col; ++k) z(k) = ::norm_rand();
  const arma::vec theta = mean + arma::solve(arma::trimatu(chol_r), z);

  state.mu = theta(0);
  state.delta = data.c_col.t() * theta.subvec(1, n_col - 1);

  state.additive_fit.set_size(data.n_row, n_col);
  state.additive_fit.fill(state.mu);
  state.additive_fit.each_col() += state.tau;
  state.additive_fit.each_row() += state.delta.t();
}

void draw_sigma2_common(const AmmiData& data, AmmiState& state) {
  const AmmiPriors& p = data.prior;
  const double r = data.n_rep;
  const arma::mat e = state.cell_mean - ammi_fitted(state);
  const double big_s = arma::accu(state.within_ss) + p.nu * p.s2(0) + r * arma::accu(e % e);
  state.sigma2(0) = big_s / R::rchisq(data.n_total + p.nu);
}

void draw_sigma2_by_col(const AmmiData& data, AmmiState& state) {
  const AmmiPriors& p = data.prior;
  const double r = data.n_rep;
  const arma::mat e = state.cell_mean - state.additive_fit - interaction(state);
  const arma::rowvec col_ss = arma::sum(e % e, 0);
  const bool own_scale = p.s2.n_elem == data.n_col;
  for (arma::uword j = 0; j < data.n_col; ++j) {
    const double s2 = own_scale ? p.s2(j) : p.s2(0);
    const double big_s = p.nu * s2 + state.within_ss(j) + r * col_ss(j);
    state.sigma2(j) = big_s / R::rchisq(data.n_per_col + p.nu);
  }
}
