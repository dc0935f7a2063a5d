// Error variances of the augmenting sampler: scaled inverse chi-square full conditionals from the
// residuals of the completed table. Each step also leaves the iteration's fitted table and
// its sums of squares for the fit statistics.
#include "ammi/ammi_steps.h"

void draw_sigma2_common(const AmmiData& data, AmmiState& state, AmmiFit& fit) {
  const AmmiPriors& p = data.prior;
  const double r = data.n_rep;
  ammi_fitted_into(state, fit.fitted);
  const double* a = state.cell_mean.memptr();
  const double* f = fit.fitted.memptr();
  double sse = 0.0;
  for (arma::uword c = 0; c < state.cell_mean.n_elem; ++c) {
    const double e = a[c] - f[c];
    sse += e * e;
  }
  fit.resid_ss.set_size(1);
  fit.resid_ss(0) = arma::accu(state.within_ss) + r * sse;
  const double big_s = fit.resid_ss(0) + p.nu * p.s2(0);
  state.sigma2(0) = big_s / R::rchisq(data.n_total + p.nu);
}

// The residual table of the term step gives the fitted one as well: cell_mean - e.
void draw_sigma2_by_col(const AmmiData& data, AmmiState& state, const ByColTables& tables,
                        AmmiFit& fit) {
  const AmmiPriors& p = data.prior;
  const double r = data.n_rep;
  const arma::mat& e = tables.resid;
  fit.fitted.set_size(data.n_row, data.n_col);
  fit.resid_ss.set_size(data.n_col);
  const bool own_scale = p.s2.n_elem == data.n_col;
  for (arma::uword j = 0; j < data.n_col; ++j) {
    const double* col = e.colptr(j);
    const double* y = state.cell_mean.colptr(j);
    double* f = fit.fitted.colptr(j);
    double s = 0.0;
    for (arma::uword i = 0; i < data.n_row; ++i) {
      s += col[i] * col[i];
      f[i] = y[i] - col[i];
    }
    fit.resid_ss(j) = state.within_ss(j) + r * s;
  }
  for (arma::uword j = 0; j < data.n_col; ++j) {
    const double s2 = own_scale ? p.s2(j) : p.s2(0);
    const double big_s = p.nu * s2 + fit.resid_ss(j);
    state.sigma2(j) = big_s / R::rchisq(data.n_per_col + p.nu);
  }
}
