#include "common/read_list.h"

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
}
