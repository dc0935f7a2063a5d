#include "common/read_list.h"

#include <cmath>

#include "common/library_errors.h"

bool has_name(const Rcpp::List& list, const char* name) {
  SEXP names = list.names();
  if (Rf_isNull(names)) return false;
  Rcpp::CharacterVector nm(names);
  for (R_xlen_t i = 0; i < nm.size(); ++i) {
    if (nm[i] == name) return true;
  }
  return false;
}

void check_cell_tables(const arma::mat& cell_sum, const arma::mat& cell_ss,
                       const arma::mat& cell_n) {
  const arma::uword n_row = cell_sum.n_rows;
  const arma::uword n_col = cell_sum.n_cols;
  if (n_row == 0 || n_col == 0) return;
  for (const arma::mat* m : {&cell_n, &cell_ss}) {
    if (m->n_rows < n_row || m->n_cols < n_col) fail_index();
  }
  // No set of observations has a sum of squares below sum^2 / n: such a cell would give a
  // negative within-cell sum of squares and, through it, a negative variance. Rounding
  // may leave the difference a few ulps below zero, hence the relative margin.
  for (arma::uword j = 0; j < n_col; ++j) {
    for (arma::uword i = 0; i < n_row; ++i) {
      const double n = cell_n.at(i, j);
      if (!(n > 0.0)) continue;
      const double s = cell_sum.at(i, j);
      const double ss = cell_ss.at(i, j);
      const double square = s * s / n;
      if (ss - square < -1e-8 * (std::fabs(ss) + square)) {
        Rcpp::stop("the sum of squares of cell (%u, %u) is %g, below its sum squared over "
                   "its count (%g): no observations have such sums",
                   static_cast<unsigned>(i + 1), static_cast<unsigned>(j + 1), ss, square);
      }
    }
  }
}
