#include "common/fit_stats.h"

double compute_deviance(const arma::mat& fitted, const arma::vec& sigma2, bool by_col,
                        const CellSummaries& cells, ObservedRule rule) {
  const arma::uword n_rows = fitted.n_rows;
  const arma::uword n_cols = fitted.n_cols;
  double deviance = 0.0;
  for (arma::uword j = 0; j < n_cols; ++j) {
    for (arma::uword i = 0; i < n_rows; ++i) {
      const double n = cells.n(i, j);
      const bool observed = rule == ObservedRule::positive ? n > 0.0 : n != 0.0;
      if (!observed) continue;
      const double v = by_col ? sigma2(j) : sigma2(0);
      const double f = fitted(i, j);
      const double s = cells.sum(i, j);
      const double ss = cells.ss(i, j);
      deviance += (ss - 2.0 * f * s + n * f * f) / v + n * std::log(fit_stats::two_pi * v);
    }
  }
  return deviance;
}
