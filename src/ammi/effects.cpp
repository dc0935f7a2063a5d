// Main effects and error variances of the AMMI sampler, and the completion of cells with
// missing replicates.
#include <cmath>
#include <limits>

#include "ammi/ammi_steps.h"
#include "common/helmert_solve.h"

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
// c is the Helmert-type contrast matrix of its order: it is applied in O(n) from its
// closed form (common/helmert_solve.h) instead of as a dense (n - 1) x n product.
arma::vec draw_contrast_effects(const arma::mat& c, const arma::vec& means, const arma::vec& m,
                                double prior_var, double n, double v) {
  const bool helmert = means.n_elem == c.n_cols && c.n_rows + 1 == c.n_cols;
  arma::vec u;
  if (helmert) {
    helmert_apply(means, u);
  } else {
    u = c * means;
  }
  const double q = v / prior_var;
  arma::vec t(u.n_elem);
  for (arma::uword k = 0; k < u.n_elem; ++k) {
    t(k) = (q * m(k) + n * u(k)) / (n + q) + std::sqrt(v / (n + q)) * ::norm_rand();
  }
  if (!helmert) return c.t() * t;
  arma::vec effects;
  helmert_apply_t(t, effects);
  return effects;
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
  if (data.n_col < 2 || w.n_elem != data.n_col || p.m_delta.n_elem + 1 != data.n_col) return false;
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

  const arma::mat& y = state.cell_mean;
  if (y.n_elem == 0) {
    // The library reports the empty table.
    (void)arma::mean(arma::vectorise(y));
  }
  // The grand, row and column means in one pass over the table.
  const arma::uword n_row = y.n_rows;
  const arma::uword n_col = y.n_cols;
  arma::vec row_mean(n_row, arma::fill::zeros);
  arma::vec col_mean(n_col);
  double total = 0.0;
  for (arma::uword j = 0; j < n_col; ++j) {
    const double* col = y.colptr(j);
    double s = 0.0;
    for (arma::uword i = 0; i < n_row; ++i) {
      row_mean(i) += col[i];
      s += col[i];
    }
    col_mean(j) = s / static_cast<double>(n_row);
    total += s;
  }
  row_mean /= static_cast<double>(n_col);
  const double ybar = total / static_cast<double>(y.n_elem);

  const double q_mu = v / p.mu_var;
  state.mu = (big_n * ybar + q_mu * p.mu_mean) / (big_n + q_mu) +
             std::sqrt(v / (big_n + q_mu)) * ::norm_rand();

  if (!data.hold_tau) {
    state.tau = draw_contrast_effects(data.c_row, row_mean, p.m_tau, p.tau_var,
                                      data.n_per_row, v);
  }
  state.delta = draw_contrast_effects(data.c_col, col_mean, p.m_delta, p.delta_var,
                                      data.n_per_col, v);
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
  arma::mat& rm = state.term_resid;
  rm = state.cell_mean - interaction(state);
  state.term_resid_is_rm = true;
  state.term_resid_ready = false;

  // Precision-weighted row means and plain column means of rm, in one pass.
  const bool fused = w0.n_elem == n_col;
  arma::vec ytil;
  arma::vec rm_col_mean;
  if (fused) {
    ytil.zeros(data.n_row);
    rm_col_mean.set_size(n_col);
    for (arma::uword j = 0; j < n_col; ++j) {
      const double* col = rm.colptr(j);
      const double wj = w0(j);
      double s = 0.0;
      for (arma::uword i = 0; i < data.n_row; ++i) {
        ytil(i) += col[i] * wj;
        s += col[i];
      }
      rm_col_mean(j) = s / static_cast<double>(data.n_row);
    }
    ytil /= big_w;
  }

  if (!data.hold_tau) {
    if (!fused) ytil = (rm * w0) / big_w;
    arma::vec u;
    helmert_apply(ytil, u);
    const double prec = 1.0 / p.tau_var + r * big_w;
    arma::vec t(u.n_elem);
    for (arma::uword k = 0; k < u.n_elem; ++k) {
      t(k) = (p.m_tau(k) / p.tau_var + r * big_w * u(k)) / prec + ::norm_rand() / std::sqrt(prec);
    }
    helmert_apply_t(t, state.tau);
  }

  // c_j = mean over i of (rm_ij - tau_i) = (column mean of rm) - (mean of tau).
  arma::vec c;
  if (fused && state.tau.n_elem == data.n_row) {
    c = rm_col_mean - arma::mean(state.tau);
  } else {
    arma::mat centred = rm;
    centred.each_col() -= state.tau;
    c = arma::mean(centred, 0).t();
  }
  const arma::vec w = data.n_per_col * w0;
  if (mu_delta_structured_is_safe(data, w)) {
    draw_mu_delta_structured(data, w, c, state);
  } else {
    draw_mu_delta_dense(data, w, c, state);
  }

  state.additive_fit.set_size(data.n_row, n_col);
  state.additive_fit.fill(state.mu);
  state.additive_fit.each_col() += state.tau;
  state.additive_fit.each_row() += state.delta.t();
}

void draw_sigma2_common(const AmmiData& data, AmmiState& state) {
  const AmmiPriors& p = data.prior;
  const double r = data.n_rep;
  // The fitted table formed here is also the one a stored iteration needs: nothing changes
  // the state between this draw and the store.
  ammi_fitted_into(state, state.fitted);
  const arma::mat& y = state.cell_mean;
  double sse = 0.0;
  if (y.n_rows == state.fitted.n_rows && y.n_cols == state.fitted.n_cols) {
    const double* a = y.memptr();
    const double* f = state.fitted.memptr();
    for (arma::uword c = 0; c < y.n_elem; ++c) {
      const double e = a[c] - f[c];
      sse += e * e;
    }
    state.fitted_ready = true;
  } else {
    const arma::mat e = y - state.fitted;  // the library reports the mismatch
    sse = arma::accu(e % e);
  }
  state.resid_ss.set_size(1);
  state.resid_ss(0) = arma::accu(state.within_ss) + r * sse;
  const double big_s = state.resid_ss(0) + p.nu * p.s2(0);
  state.sigma2(0) = big_s / R::rchisq(data.n_total + p.nu);
}

void draw_sigma2_by_col(const AmmiData& data, AmmiState& state) {
  const AmmiPriors& p = data.prior;
  const double r = data.n_rep;
  state.fitted_ready = false;
  arma::rowvec col_ss;
  if (state.term_resid_ready && state.term_resid.n_rows == data.n_row &&
      state.term_resid.n_cols == data.n_col && state.cell_mean.n_rows == data.n_row &&
      state.cell_mean.n_cols == data.n_col) {
    // The residual also gives the fitted table of a stored iteration: cell_mean - e.
    const arma::mat& e = state.term_resid;
    state.fitted.set_size(data.n_row, data.n_col);
    col_ss.set_size(data.n_col);
    for (arma::uword j = 0; j < data.n_col; ++j) {
      const double* col = e.colptr(j);
      const double* y = state.cell_mean.colptr(j);
      double* f = state.fitted.colptr(j);
      double s = 0.0;
      for (arma::uword i = 0; i < data.n_row; ++i) {
        s += col[i] * col[i];
        f[i] = y[i] - col[i];
      }
      col_ss(j) = s;
    }
    state.fitted_ready = true;
  } else {
    const arma::mat e = state.cell_mean - state.additive_fit - interaction(state);
    col_ss = arma::sum(e % e, 0);
  }
  state.term_resid_ready = false;
  const bool own_scale = p.s2.n_elem == data.n_col;
  state.resid_ss.set_size(data.n_col);
  for (arma::uword j = 0; j < data.n_col; ++j) {
    const double s2 = own_scale ? p.s2(j) : p.s2(0);
    state.resid_ss(j) = state.within_ss(j) + r * col_ss(j);
    const double big_s = p.nu * s2 + state.resid_ss(j);
    state.sigma2(j) = big_s / R::rchisq(data.n_per_col + p.nu);
  }
}
