/*
 * Two overloads add up the same per-cell deviance term, column by column; one tests every cell's
 * count against a rule, the other trusts a prepared index of rows.
 */
#include "common/fit_stats.h"

double compute_deviance(const arma::mat& fitted, const double* variance, bool by_col,
                        const CellSummaries& cells, ObservedRule rule) {
  const arma::uword n_rows = fitted.n_rows;
  const arma::uword n_cols = fitted.n_cols;
  double deviance = 0.0;
  for (arma::uword j = 0; j < n_cols; ++j) {
    // One variance per column at most: its log is taken once per column, not per cell.
    const double v = by_col ? variance[j] : variance[0];
    const double log_term = std::log(fit_stats::two_pi * v);
    for (arma::uword i = 0; i < n_rows; ++i) {
      const double n = cells.n.at(i, j);
      // A NaN count fails n > 0 but passes n != 0, so under the nonzero rule it turns the whole
      // deviance into NaN.
      const bool observed = rule == ObservedRule::positive ? n > 0.0 : n != 0.0;
      if (!observed) continue;
      const double f = fitted.at(i, j);
      const double s = cells.sum.at(i, j);
      const double ss = cells.ss.at(i, j);
      // For y = 1 and 3 with f = 2: n = 2, s = 4, ss = 10, giving 10 - 16 + 8 = 2, the squared
      // errors 1 + 1.
      deviance += (ss - 2.0 * f * s + n * f * f) / v + n * log_term;
    }
  }
  return deviance;
}

double compute_deviance(const arma::mat& fitted, const double* variance, bool by_col,
                        const CellSummaries& cells, const std::vector<arma::uword>& start,
                        const std::vector<arma::uword>& rows) {
  double deviance = 0.0;
  for (arma::uword j = 0; j < fitted.n_cols; ++j) {
    const double v = by_col ? variance[j] : variance[0];
    const double log_term = std::log(fit_stats::two_pi * v);
    // start needs n_cols + 1 entries; equal neighbours, as in {0, 2, 2} for column 1, mean a
    // column with no observed cell.
    for (arma::uword p = start[j]; p < start[j + 1]; ++p) {
      const arma::uword i = rows[p];
      const double n = cells.n.at(i, j);
      const double f = fitted.at(i, j);
      const double s = cells.sum.at(i, j);
      const double ss = cells.ss.at(i, j);
      deviance += (ss - 2.0 * f * s + n * f * f) / v + n * log_term;
    }
  }
  return deviance;
}
