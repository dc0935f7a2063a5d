#ifndef KORVANE_COMMON_FIT_STATS_H
#define KORVANE_COMMON_FIT_STATS_H

#include "common/rcpp_armadillo.h"

#include <cmath>
#include <vector>

namespace fit_stats {
constexpr double two_pi = 6.283185307179586;
}

// Input cell summaries, never the completed ones: the deviance is that of the observed data.
struct CellSummaries {
  const arma::mat& sum;
  const arma::mat& ss;
  const arma::mat& n;
};

// Which counts make a cell observed: the AMMI sampler counts every non-zero count, the
// stability sampler only positive ones (negative and NaN counts mark empty cells there).
enum class ObservedRule { nonzero, positive };

// -2 x the normal log-likelihood of the observed data, from the cell summaries alone:
// for a cell, sum over its y of (y - F)^2 = ss - 2 F s + n F^2. The variance of column j is
// sigma2[j] when by_col is set, sigma2[0] otherwise.
double compute_deviance(const arma::mat& fitted, const arma::vec& sigma2, bool by_col,
                        const CellSummaries& cells, ObservedRule rule);

// Running per-observation accumulators of the log-likelihood: log-sum-exp, mean and sum of
// squared deviations (Welford). They hold three numbers per observation (and one scratch
// sum) whatever the number of stored iterations.
//
// The log-sum-exp is carried as its largest term so far (in lse) and the sum of exp(ll -
// largest) (in lse_sum, between 1 and the number of terms, so it cannot overflow): one exp
// per observation and iteration, and a log only once, in finish().
struct Pointwise {
  arma::vec lse;
  arma::vec lmean;
  arma::vec lm2;
  arma::vec lse_sum;
  explicit Pointwise(arma::uword n_obs)
      : lse(n_obs), lmean(n_obs, arma::fill::zeros), lm2(n_obs, arma::fill::zeros),
        lse_sum(n_obs, arma::fill::zeros) {
    lse.fill(-arma::datum::inf);
  }
  // Turns the carried form into the log-sum-exp itself; call once, after the last fold.
  void finish() {
    for (arma::uword a = 0; a < lse.n_elem; ++a) {
      if (lse_sum[a] > 0.0 || std::isnan(lse_sum[a])) lse[a] += std::log(lse_sum[a]);
    }
  }
};

// Folds one log-likelihood value into observation a's accumulators; inv_c is 1 over the
// number of stored iterations including this one.
inline void fold_loglik(double* lse, double* lse_sum, double* lmean, double* lm2, arma::uword a,
                        double ll, double inv_c) {
  if (ll <= lse[a]) {
    lse_sum[a] += std::exp(ll - lse[a]);
  } else {
    // A new largest term (or a value that is not a number, which then propagates).
    lse_sum[a] = lse_sum[a] * std::exp(lse[a] - ll) + 1.0;
    lse[a] = ll;
  }
  const double d = ll - lmean[a];
  lmean[a] += d * inv_c;
  lm2[a] += d * (ll - lmean[a]);
}

// The normal log-density -0.5 log(2 pi v) - 0.5 e^2 / v as a - b e^2, with a and b formed
// once per variance.
struct LogDensity {
  double a;
  double b;
  explicit LogDensity(double v) : a(-0.5 * std::log(fit_stats::two_pi * v)), b(0.5 / v) {}
};

// cell_of(a, p) sets p to the column-major cell of observation a and returns false when the
// observation has no cell (it then adds nothing). The variance of column j is sigma2[j] when
// by_col is set, sigma2[0] otherwise; bounds are checked once per observation against
// sizes read outside the loop, and an index out of range is reported by the library's own
// check.
template <typename CellOf>
void accumulate_pointwise(const arma::mat& fitted, const arma::vec& sigma2, bool by_col,
                          const arma::vec& y_obs, CellOf cell_of, double c, Pointwise& acc) {
  const arma::uword n_rows = fitted.n_rows;
  const arma::uword n_cells = fitted.n_elem;
  const arma::uword n_obs = y_obs.n_elem;
  if (n_obs == 0) return;
  std::vector<LogDensity> dens;
  if (by_col) {
    dens.reserve(sigma2.n_elem);
    for (arma::uword j = 0; j < sigma2.n_elem; ++j) dens.emplace_back(sigma2[j]);
  } else {
    dens.emplace_back(sigma2(0));
  }
  const double inv_rows = n_rows > 0 ? 1.0 / static_cast<double>(n_rows) : 0.0;
  const double* f = fitted.memptr();
  const double* y = y_obs.memptr();
  double* lse = acc.lse.memptr();
  double* lse_sum = acc.lse_sum.memptr();
  double* lmean = acc.lmean.memptr();
  double* lm2 = acc.lm2.memptr();
  const double inv_c = 1.0 / c;
  for (arma::uword a = 0; a < n_obs; ++a) {
    arma::uword p = 0;
    if (!cell_of(a, p)) continue;
    if (p >= n_cells) (void)fitted(p);  // reports the index
    arma::uword col = 0;
    if (by_col) {
      // p / n_rows without an integer division: exact after the correction for p < 2^52.
      col = static_cast<arma::uword>(static_cast<double>(p) * inv_rows);
      if (col * n_rows > p) --col;
      if ((col + 1) * n_rows <= p) ++col;
      if (col >= dens.size()) (void)sigma2(col);  // reports the index
    }
    const LogDensity& ld = dens[col];
    const double e = y[a] - f[p];
    fold_loglik(lse, lse_sum, lmean, lm2, a, ld.a - ld.b * e * e, inv_c);
  }
}

#endif
