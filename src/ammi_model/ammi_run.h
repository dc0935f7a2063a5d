#ifndef KORVANE_AMMI_MODEL_AMMI_RUN_H
#define KORVANE_AMMI_MODEL_AMMI_RUN_H

#include "ammi_model/ammi_read.h"
#include "ammi_model/ammi_stores.h"
#include "common/driver.h"

// The run settings of an AMMI chain, shared by both AMMI samplers, with the checks of the
// start and of the observations' cells in the order an iteration meets them: the store
// rows, the starting state (when the run iterates), the cells (when a kept iteration
// reads them).
inline RunSettings<UnsignedCells> ammi_run_settings(const AmmiData& data,
                                                    const AmmiState& state, int n_iter,
                                                    const Rcpp::IntegerVector& keep,
                                                    const arma::vec& y_obs,
                                                    const arma::uvec& y_cell, bool pointwise) {
  RunSettings<UnsignedCells> run{n_iter, keep,
                                 ammi_store_rows(keep, AmmiStores::scalar_width(data)),
                                 {y_obs, UnsignedCells{y_cell}, pointwise}};
  if (n_iter > 0) check_ammi_start(data, state);
  if (pointwise && any_kept(keep, n_iter)) {
    run.obs.cells.check(y_obs.n_elem, data.n_row * data.n_col);
  }
  return run;
}

#endif
