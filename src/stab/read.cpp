// Reading the stability routine's settings and starting values, each checked once here.
#include <climits>

#include "common/library_errors.h"
#include "common/read_list.h"
#include "stab/stab_steps.h"

StabPriors read_stab_priors(const Rcpp::List& priors) {
  StabPriors p;
  p.mu_var = read_double(priors, "mu_var");
  p.g_var = read_double(priors, "g_var");
  p.h_var = read_double(priors, "h_var");
  p.b_var = read_double(priors, "b_var");
  p.nu = read_double(priors, "nu");
  p.s2 = read_double(priors, "s2");
  p.nu_d = read_double(priors, "nu_d");
  p.s2_d = read_double(priors, "s2_d");
  return p;
}

const StabModel& find_stab_model(int kind) {
  for (const StabModel& m : stab_models) {
    if (m.kind == kind) return m;
  }
  if (kind == NA_INTEGER) Rcpp::stop("`model_kind` is NA; it must be 1, 2 or 3");
  Rcpp::stop("`model_kind` is %d; the stability models are 1 (Finlay-Wilkinson), "
             "2 (Shukla) and 3 (Eberhart-Russell)", kind);
}

void summarise_stab_cells(StabData& data) {
  check_cell_tables(data.cell_sum, data.cell_ss, data.cell_n);
  data.cell_mean.zeros(data.n_row, data.n_col);
  data.observed.zeros(data.n_row, data.n_col);
  for (arma::uword j = 0; j < data.n_col; ++j) {
    for (arma::uword i = 0; i < data.n_row; ++i) {
      const double n = data.cell_n.at(i, j);
      if (!(n > 0.0)) continue;
      const double s = data.cell_sum.at(i, j);
      data.observed.at(i, j) = 1;
      data.cell_mean.at(i, j) = s / n;
      data.n_total += n;
      data.pooled_within_ss += data.cell_ss.at(i, j) - s * s / n;
    }
  }
}

// The weights read sd2 per row, the mu draw subtracts g (repeated over the columns) and then
// the slopes times h from the I x J table of cell means.
void check_stab_start(const StabData& data, const StabState& s) {
  const arma::uword n_sd2 = data.model.shared_deviation ? 1 : data.n_row;
  if (s.sd2.n_elem < n_sd2) fail_index();
  if (s.g.n_elem != data.n_row) fail_difference(data.n_row, data.n_col, s.g.n_elem, data.n_col);
  if (s.b.n_elem != data.n_row || s.h.n_elem != data.n_col) {
    fail_difference(data.n_row, data.n_col, s.b.n_elem, s.h.n_elem);
  }
}

StabState read_stab_inits(const Rcpp::List& inits, const StabData& data) {
  StabState s;
  (void)read_double(inits, "mu");  // drawn first in every iteration: never used
  s.sigma2 = read_double(inits, "sigma2");
  s.g = read_vector(inits, "g");
  s.h = read_vector(inits, "h");
  s.b = read_vector(inits, "b");
  s.sd2 = read_vector(inits, "sd2");
  if (!data.model.slopes_drawn) s.b.zeros();
  s.d.zeros(data.n_row, data.n_col);
  return s;
}

void check_stab_store_width(const StabState& state, arma::uword width) {
  if (state.sd2.n_elem > width) fail_row_copy(width, state.sd2.n_elem);
}
