// Main effects of the augmenting sampler, and the completion of cells with missing replicates.
#include <cmath>

#include "ammi/ammi_steps.h"
#include "common/helmert_solve.h"
#include "common/interrupt.h"
#include "common/sum_zero_draw.h"

// Data augmentation: the missing replicates of every cell are drawn afresh from the
// current model, so that all further draws see a balanced table. The counts were checked
// when read.
void complete_cells(const AmmiData& data, AmmiState& state) {
  arma::mat fitted;
  ammi_fitted_into(state, fitted);
  const double r = data.n_rep;
  WorkCounter work;
  state.within_ss.zeros(data.n_col);
  for (arma::uword j = 0; j < data.n_col; ++j) {
    const double sd = std::sqrt(data.sigma2_by_col ? state.sigma2(j) : state.sigma2(0));
    for (arma::uword i = 0; i < data.n_row; ++i) {
      int n = static_cast<int>(std::trunc(data.cell_n.at(i, j)));
      double s = data.cell_sum.at(i, j);
      double ss = data.cell_ss.at(i, j);
      for (; n < data.n_rep; ++n) {
        work.tick();
        const double y = fitted.at(i, j) + sd * ::norm_rand();
        s += y;
        ss += y * y;
      }
      state.cell_mean.at(i, j) = s / r;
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

  // The grand, row and column means in one pass over the table.
  const arma::mat& y = state.cell_mean;
  arma::vec row_mean(data.n_row, arma::fill::zeros);
  arma::vec col_mean(data.n_col);
  double total = 0.0;
  for (arma::uword j = 0; j < data.n_col; ++j) {
    const double* col = y.colptr(j);
    double s = 0.0;
    for (arma::uword i = 0; i < data.n_row; ++i) {
      row_mean(i) += col[i];
      s += col[i];
    }
    col_mean(j) = s / static_cast<double>(data.n_row);
    total += s;
  }
  row_mean /= static_cast<double>(data.n_col);
  const double ybar = total / static_cast<double>(y.n_elem);

  const double q_mu = v / p.mu_var;
  state.mu = (big_n * ybar + q_mu * p.mu_mean) / (big_n + q_mu) +
             std::sqrt(v / (big_n + q_mu)) * ::norm_rand();
  // C has orthonormal rows: the free coordinates are independent given v, each with the
  // n observations behind its marginal mean.
  if (!data.hold_tau) {
    draw_sum_zero_shared(row_mean, p.m_tau, p.tau_var, data.n_per_row / v, state.tau);
  }
  draw_sum_zero_shared(col_mean, p.m_delta, p.delta_var, data.n_per_col / v, state.delta);
}

namespace {

// Precision-weighted row means (rm w0) / W and plain column means of rm, in one pass.
void weighted_means(const arma::mat& rm, const arma::vec& w0, double big_w, arma::vec& ytil,
                    arma::vec& col_mean) {
  ytil.zeros(rm.n_rows);
  col_mean.set_size(rm.n_cols);
  for (arma::uword j = 0; j < rm.n_cols; ++j) {
    const double* col = rm.colptr(j);
    const double wj = w0(j);
    double s = 0.0;
    for (arma::uword i = 0; i < rm.n_rows; ++i) {
      ytil(i) += col[i] * wj;
      s += col[i];
    }
    col_mean(j) = s / static_cast<double>(rm.n_rows);
  }
  ytil /= big_w;
}

// (mu, d) given the column means c with weights w, from X' diag(w) X plus the priors, by the
// library's Cholesky factor and triangular solves (J x J).
void draw_mu_delta_dense(const AmmiData& data, const arma::vec& w, const arma::vec& c,
                         AmmiState& state) {
  const AmmiPriors& p = data.prior;
  const arma::uword n_col = data.n_col;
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
}

// The structured factor is interchangeable with the dense one when the weights are finite
// and non-negative, the prior variances positive and finite, and cond(P) is bounded: X has
// orthogonal columns (norms sqrt(J) and 1), so the eigenvalues of P lie between the smaller
// prior precision and the larger one plus J max(w).
bool mu_delta_structured_is_safe(const AmmiData& data, const arma::vec& w) {
  const AmmiPriors& p = data.prior;
  const double a = 1.0 / p.mu_var;
  const double b = 1.0 / p.delta_var;
  if (!(a > 0.0) || !(b > 0.0) || !std::isfinite(a) || !std::isfinite(b)) return false;
  double w_max = 0.0;
  for (arma::uword j = 0; j < w.n_elem; ++j) {
    if (!(w(j) >= 0.0) || !std::isfinite(w(j))) return false;
    w_max = std::max(w_max, w(j));
  }
  const double lo = std::min(a, b);
  const double hi = std::max(a, b) + static_cast<double>(data.n_col) * w_max;
  return hi / lo <= 1e12;
}

// The same draw in O(J): P is the Helmert-type precision bordered by mu (helmert_solve.h),
// with the same J normals in the same order, so theta agrees up to rounding.
void draw_mu_delta_structured(const AmmiData& data, const arma::vec& w, const arma::vec& c,
                              AmmiState& state) {
  const AmmiPriors& p = data.prior;
  const arma::uword n_col = data.n_col;
  BorderedFactor f;
  bordered_factor(w, p.delta_var, arma::accu(w) + 1.0 / p.mu_var, f);
  const arma::vec wc = w % c;
  arma::vec hwc;
  helmert_apply(wc, hwc);
  arma::vec theta(n_col);
  theta(0) = arma::accu(wc) + p.mu_mean / p.mu_var;
  for (arma::uword k = 1; k < n_col; ++k) theta(k) = hwc(k - 1) + p.m_delta(k - 1) / p.delta_var;
  bordered_solve_lower(f, theta);
  bordered_solve_upper(f, theta);
  arma::vec z(n_col);
  for (arma::uword k = 0; k < n_col; ++k) z(k) = ::norm_rand();
  bordered_solve_upper(f, z);
  theta += z;
  state.mu = theta(0);
  helmert_apply_t(theta.tail(n_col - 1), state.delta);
}

}  // namespace

// With one variance per column the column weights couple mu and delta, which are drawn
// jointly from their Gaussian full conditional; the row effects stay independent because
// C_I has orthonormal rows. mu and delta are not subtracted for tau: being equal across the
// rows of a column, they vanish under C_I.
void draw_effects_by_col(const AmmiData& data, AmmiState& state, ByColTables& tables) {
  const AmmiPriors& p = data.prior;
  const arma::vec w0 = 1.0 / state.sigma2;
  const double big_w = arma::accu(w0);
  arma::mat& rm = tables.resid;
  rm = state.cell_mean - interaction(state);
  arma::vec ytil;
  arma::vec rm_col_mean;
  weighted_means(rm, w0, big_w, ytil, rm_col_mean);
  if (!data.hold_tau) {
    draw_sum_zero_shared(ytil, p.m_tau, p.tau_var, data.n_rep * big_w, state.tau);
  }
  // c_j = mean over i of (rm_ij - tau_i) = (column mean of rm) - (mean of tau).
  const arma::vec c = rm_col_mean - arma::mean(state.tau);
  const arma::vec w = data.n_per_col * w0;
  if (mu_delta_structured_is_safe(data, w)) {
    draw_mu_delta_structured(data, w, c, state);
  } else {
    draw_mu_delta_dense(data, w, c, state);
  }
  tables.additive_fit.set_size(data.n_row, data.n_col);
  tables.additive_fit.fill(state.mu);
  tables.additive_fit.each_col() += state.tau;
  tables.additive_fit.each_row() += state.delta.t();
}
