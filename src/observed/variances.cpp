// Error variances of the observed-data sampler: scaled inverse chi-square full
// conditionals over the observed plots. For a cell, the sum over its plots of
// (y - f)^2 is its within-cell sum of squares plus n_ij (mean_ij - f)^2. Leaves the fitted
// table (in the observed cells) and the sums of squares for the fit statistics. With cell
// effects f includes r_ij, drawn just before: the error variance is the plots' alone.
#include "observed/observed_types.h"

void draw_observed_sigma2(const AmmiData& data, const ObservedTables& tab, AmmiState& state,
                          ObservedWork& work) {
  const AmmiPriors& p = data.prior;
  // Only the observed cells: the fit statistics read the fitted table nowhere else.
  if (work.fitted.n_rows != data.n_row || work.fitted.n_cols != data.n_col) {
    work.fitted.zeros(data.n_row, data.n_col);
  }
  work.resid_ss = tab.within_ss;
  const SeenCells& seen = tab.seen_by_col;
  for (arma::uword j = 0; j < data.n_col; ++j) {
    const double* e = work.resid.colptr(j);
    const double* r = tab.random.cell ? work.cell_effect.colptr(j) : nullptr;
    const double* n = tab.count.colptr(j);
    const double* m = tab.mean.colptr(j);
    double* f = work.fitted.colptr(j);
    double s = 0.0;
    for (arma::uword p = seen.start[j]; p < seen.start[j + 1]; ++p) {
      const arma::uword i = seen.index[p];
      const double res = r ? e[i] - r[i] : e[i];
      f[i] = m[i] - res;
      s += n[i] * res * res;
    }
    work.resid_ss(j) += s;
  }
  if (!data.sigma2_by_col) {
    const double big_s = arma::accu(work.resid_ss) + p.nu * p.s2(0);
    state.sigma2(0) = big_s / R::rchisq(tab.n_total + p.nu);
    return;
  }
  const bool own_scale = p.s2.n_elem == data.n_col;
  for (arma::uword j = 0; j < data.n_col; ++j) {
    const double s2 = own_scale ? p.s2(j) : p.s2(0);
    state.sigma2(j) = (p.nu * s2 + work.resid_ss(j)) / R::rchisq(tab.n_obs(j) + p.nu);
  }
}
