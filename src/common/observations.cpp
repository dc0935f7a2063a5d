#include "common/observations.h"

#include <algorithm>

#include "common/library_errors.h"

void UnsignedCells::check(arma::uword n_obs, arma::uword n_cells) const {
  if (index.n_elem < n_obs) fail_index();
  for (arma::uword a = 0; a < n_obs; ++a) {
    if (index[a] >= n_cells) fail_index();
  }
}

void HostCells::check(arma::uword n_obs, arma::uword n_cells) const {
  const R_xlen_t n = std::min<R_xlen_t>(index.size(), static_cast<R_xlen_t>(n_obs));
  for (R_xlen_t a = 0; a < n; ++a) {
    // A negative entry (the integer NA included) read as unsigned is past the table too.
    if (static_cast<arma::uword>(static_cast<unsigned int>(index[a])) >= n_cells) fail_index();
  }
}
