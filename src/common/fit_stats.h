#ifndef KORVANE_COMMON_FIT_STATS_H
#define KORVANE_COMMON_FIT_STATS_H

#include "common/rcpp_armadillo.h"

#include <cmath>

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
// squared deviations (Welford). They hold three numbers per observation whatever the
// number of stored iterations.
struct Pointwise {
  arma::vec lse;
  arma::vec lmean;
  arma::vec lm2;
  explicit Pointwise(arma::uword n_obs)
      : lse(n_obs), lmean(n_obs, arma::fill::zeros), lm2(n_obs, arma::fill::zeros) {
    lse.fill(-arma::datum::inf);
  }
};

// Folds one log-likelihood value into observation a's accumulators; c is the number of
// stored iterations including this one.
inline void fold_loglik(Pointwise& acc, arma::uword a, double ll, double c) {
  const double prev = acc.lse(a);
  const double m = ll > prev ? ll : prev;
  acc.lse(a) = std::log(std::exp(prev - m) + std::exp(ll - m)) + m;
  const double d = ll - acc.lmean(a);
  acc.lmean(a) += d / c;
  acc.lm2(a) += d * (ll - acc.lmean(a));
}

// cell_of(a, p) sets p to the column-major cell of observation a and returns false when the
// observation has no cell (it then adds nothing).
template <typename CellOf>
void accumulate_pointwise(const arma::mat& fitted, const arma::vec& sigma2, bool by_col,
                          const arma::vec& y_obs, CellOf cell_of, double c, Pointwise& acc) {
  const arma::uword n_rows = fitted.n_rows;
  const arma::uword n_obs = y_obs.n_elem;
  for (arma::uword a = 0; a < n_obs; ++a) {
    arma::uword p = 0;
    if (!cell_of(a, p)) continue;
    const double v = by_col ? sigma2(p / n_rows) : sigma2(0);
    const double e = y_obs(a) - fitted(p);
    const double ll = -0.5 * std::log(fit_stats::two_pi * v) - 0.5 * e * e / v;
    fold_loglik(acc, a, ll, c);
  }
}

#endif
