#include "common/fit_stats.h"

double compute_deviance(const arma::mat& fitted, const arma::vec& sigma2, bool by_col,
                        const CellSummaries& cells, ObservedRule rule) {
  const arma::uword n_rows = fitted.n_rows;
  const arma::uword n_cols = fitted.n_cols;
  double deviance = 0.0;
  for (arma::uword j = 0; j < n_cols; ++j) {
    // One variance per column at most: its log is taken once per column, not per cell.
    double v = 0.0;
    double log_term = 0.0;
    bool have_v = false;
    for (arma::uword i = 0; i < n_rows; ++i) {
      const double n = cells.n(i, j);
      const bool observed = rule == ObservedRule::positive ? n > 0.0 : n != 0.0;
      if (!observed) continue;
      if (!have_v) {
        v = by_col ? sigma2(j) : sigma2(0);
        log_term = std::log(fit_stats::two_pi * v);
        have_v = true;
      }
      const double f = fitted(i, j);
      const double s = cells.sum(i, j);
      const double ss = cells.ss(i, j);
      deviance += (ss - 2.0 * f * s + n * f * f) / v + n * log_term;
    }
  }
  return deviance;
}
