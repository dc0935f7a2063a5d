// Cell effects r_ij ~ N(0, sigma2_r), the interaction beyond the terms: sigma2_r from its
// law with the cell effects integrated out, then r_ij of every observed cell given it. The
// steps before this one have r integrated out (their weights are 1 / (sigma2_j / n_ij +
// sigma2_r)), and the error variance after it is drawn given r: the order of a partially
// collapsed Gibbs sampler that leaves the joint posterior invariant (van Dyk and Park
// 2008, "Partially collapsed Gibbs samplers", JASA 103, 790-796). Cells without plots
// have cell effects with no data; integrated out, they leave no trace here.
#include <cmath>
#include <vector>

#include "observed/observed_types.h"
#include "observed/variance_slice.h"

void draw_cell_effects(const AmmiData& data, const ObservedTables& tab, const AmmiState& state,
                       ComponentState& comp, ObservedWork& work) {
  if (!tab.random.cell) return;
  // Each observed cell's mean is N(model mean + r_ij, v_ij), v_ij = sigma2_j / n_ij.
  const SeenCells& seen = tab.seen_by_col;
  std::vector<double> v(seen.index.size());
  std::vector<double> e(seen.index.size());
  for (arma::uword j = 0; j < data.n_col; ++j) {
    const double s2 = state.sigma2(data.sigma2_by_col ? j : 0);
    for (arma::uword p = seen.start[j]; p < seen.start[j + 1]; ++p) {
      const arma::uword i = seen.index[p];
      v[p] = s2 / tab.count.at(i, j);
      e[p] = work.resid.at(i, j);
    }
  }
  const auto log_lik = [&](double x) {
    const double s = std::exp(x);
    double out = 0.0;
    for (std::size_t p = 0; p < v.size(); ++p) {
      const double total = v[p] + s;
      out -= 0.5 * (std::log(total) + e[p] * e[p] / total);
    }
    return out;
  };
  comp.sigma2_r = draw_half_t_variance(tab.random.cell_effect, comp.sigma2_r, log_lik);
  const double s = comp.sigma2_r;
  arma::uword p = 0;
  fill_seen(tab, work.cell_effect, [&](arma::uword, arma::uword) {
    const double shrink = s / (v[p] + s);
    const double r = shrink * e[p] + std::sqrt(shrink * v[p]) * ::norm_rand();
    ++p;
    return r;
  });
}
