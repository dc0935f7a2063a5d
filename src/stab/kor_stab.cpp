// The stability-model routine: reads and checks its arguments, prepares the observed part
// of the table, and runs its sampler through the common driver.
#include "stab/kor_stab.h"

#include <algorithm>

#include "common/driver.h"
#include "common/sum_zero_basis.h"
#include "stab/stab_steps.h"

namespace {

class StabSampler {
 public:
  StabSampler(const StabData& data, StabState state) : data_(data), state_(std::move(state)) {}

  void add_stores(Stores& stores) {
    mu_ = stores.add("mu", 1);
    sigma2_ = stores.add("sigma2", 1);
    g_ = stores.add("g", data_.n_row);
    h_ = stores.add("h", data_.n_col);
    b_ = stores.add("b", data_.n_row);
    sd2_ = stores.add("sd2", sd2_width(data_));
    d_ = stores.add("d", data_.n_row * data_.n_col);
  }

  void iterate() { stab_iteration(data_, state_, work_); }

  void store(Stores& stores) const {
    *stores.kept_row(mu_) = state_.mu;
    *stores.kept_row(sigma2_) = state_.sigma2;
    std::copy(state_.g.begin(), state_.g.end(), stores.kept_row(g_));
    std::copy(state_.h.begin(), state_.h.end(), stores.kept_row(h_));
    std::copy(state_.b.begin(), state_.b.end(), stores.kept_row(b_));
    std::copy(state_.sd2.begin(), state_.sd2.end(), stores.kept_row(sd2_));
    std::copy(state_.d.begin(), state_.d.end(), stores.kept_row(d_));
  }

  // The iteration's single error variance serves every cell; only cells with a positive
  // count are observed.
  FitView fit() const {
    const CellSummaries cells{data_.cell_sum, data_.cell_ss, data_.cell_n};
    return FitView{state_.fitted, &state_.sigma2, false,
                   compute_deviance(state_.fitted, &state_.sigma2, false, cells,
                                    ObservedRule::positive)};
  }

  void add_extras(NamedList&) const {}

  static arma::uword sd2_width(const StabData& data) {
    return data.model.shared_deviation ? 1 : data.n_row;
  }

 private:
  const StabData& data_;
  StabState state_;
  StabWork work_;
  arma::uword mu_ = 0, sigma2_ = 0, g_ = 0, h_ = 0, b_ = 0, sd2_ = 0, d_ = 0;
};

// Rows of the stores: the flags of the first n_iter iterations, summed as plain integers.
arma::uword stab_rows(const Rcpp::IntegerVector& keep, int n_iter) {
  const int n_saved = sum_int_prefix(keep, n_iter);
  // Negative flags (an NA reads as the most negative int) can make the count negative;
  // taken as an unsigned row count it would ask for billions of rows.
  if (n_saved < 0) {
    Rcpp::stop("keep adds up to %d stored iterations; the count cannot be negative", n_saved);
  }
  return static_cast<arma::uword>(n_saved);
}

}  // namespace

Rcpp::List kor_stab_cpp(const arma::mat& cell_sum, const arma::mat& cell_ss,
                        const arma::mat& cell_n, int model_kind, Rcpp::List priors,
                        Rcpp::List inits, int n_iter, Rcpp::IntegerVector keep,
                        const arma::vec& y_obs, const Rcpp::IntegerVector& y_cell,
                        bool pointwise) {
  // This routine opens a random-number scope of its own, nested in the entry layer's.
  Rcpp::RNGScope rng_scope;
  StabData data(cell_sum, cell_ss, cell_n);
  data.n_row = cell_sum.n_rows;
  data.n_col = cell_sum.n_cols;
  data.model = find_stab_model(model_kind);
  data.prior = read_stab_priors(priors);
  data.h_row = sum_zero_basis(static_cast<int>(data.n_row));
  data.h_col = sum_zero_basis(static_cast<int>(data.n_col));
  summarise_stab_cells(data);
  StabState state = read_stab_inits(inits, data);
  const RunSettings<HostCells> run{n_iter, keep, stab_rows(keep, n_iter),
                                   {y_obs, HostCells{y_cell}, pointwise}};
  if (n_iter > 0) check_stab_start(data, state);
  if (any_kept(keep, n_iter)) {
    check_stab_store_width(state, StabSampler::sd2_width(data));
    if (pointwise) run.obs.cells.check(y_obs.n_elem, data.n_row * data.n_col);
  }
  StabSampler sampler(data, std::move(state));
  return run_sampler(sampler, run);
}
