#ifndef KORVANE_COMMON_OBSERVATIONS_H
#define KORVANE_COMMON_OBSERVATIONS_H

#include "common/keep_flags.h"
#include "common/rcpp_armadillo.h"

// The individual observations of a run, for the per-observation statistics, with the
// column-major cell of each. The two routines receive the cells in different host forms;
// Cells is the form, with
//   bool cell(a, p): sets p to observation a's cell; false when it has none.
template <typename Cells>
struct Observations {
  const arma::vec& y;
  Cells cells;
  bool pointwise;
};

// Cells as unsigned integers (doubles truncated on conversion). Checked where read: a
// list shorter than the observations, or an entry past the table, ends the call.
struct UnsignedCells {
  const arma::uvec& index;
  bool cell(arma::uword a, arma::uword& p) const {
    p = index[a];
    return true;
  }
  void check(arma::uword n_obs, arma::uword n_cells) const;
};

// Cells as host integers. Checked where read: a negative entry, or one past the table, ends
// the call; a list shorter than the observations leaves the observations beyond its end
// out, with the host's warning at every use.
struct HostCells {
  const Rcpp::IntegerVector& index;
  bool cell(arma::uword a, arma::uword& p) const {
    const R_xlen_t at = static_cast<R_xlen_t>(a);
    if (at >= index.size()) {
      read_int_checked(index, at);
      return false;
    }
    p = static_cast<arma::uword>(index[at]);
    return true;
  }
  void check(arma::uword n_obs, arma::uword n_cells) const;
};

#endif
