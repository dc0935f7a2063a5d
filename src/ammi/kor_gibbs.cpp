// The augmenting AMMI routine: reads and checks its arguments, fixes what does not change, and runs
// its sampler through the common driver.
#include "ammi/kor_gibbs.h"

#include <algorithm>
#include <cmath>

#include "ammi/ammi_steps.h"
#include "ammi_model/ammi_run.h"
#include "ammi_model/ammi_stores.h"
#include "common/driver.h"
#include "common/library_errors.h"

namespace {

class AugmentSampler {
 public:
  AugmentSampler(const AmmiData& data, AmmiState state) : data_(data), state_(std::move(state)) {}

  void add_stores(Stores& stores) { stores_.add(stores, data_); }

  void iterate() {
    if (!data_.complete) complete_cells(data_, state_);
    if (data_.sigma2_by_col) {
      draw_effects_by_col(data_, state_, tables_);
      draw_terms_by_col(data_, state_, tables_, scratch_);
      draw_sigma2_by_col(data_, state_, tables_, fit_);
    } else {
      draw_effects_common(data_, state_);
      draw_terms_common(data_, state_, scratch_);
      draw_sigma2_common(data_, state_, fit_);
    }
  }

  void store(Stores& stores) const { stores_.write(stores, data_, state_); }

  FitView fit() const {
    return FitView{fit_.fitted, state_.sigma2.memptr(), data_.sigma2_by_col, deviance()};
  }

  // The sampler has no accept/reject step: "accept" is always NA.
  void add_extras(NamedList& out) const {
    out.add("accept", Rcpp::NumericVector::create(NA_REAL));
  }

 private:
  // With complete data every cell holds r observations, and for a cell
  // ss - 2 F s + r F^2 = (ss - s^2 / r) + r (s / r - F)^2: the deviance's sums of squares
  // are those the variance step formed.
  double deviance() const {
    if (data_.complete && data_.n_rep > 0) {
      const double n_per_var = data_.sigma2_by_col ? data_.n_per_col : data_.n_total;
      double deviance = 0.0;
      for (arma::uword j = 0; j < fit_.resid_ss.n_elem; ++j) {
        const double v = state_.sigma2(j);
        deviance += fit_.resid_ss(j) / v + n_per_var * std::log(fit_stats::two_pi * v);
      }
      return deviance;
    }
    const CellSummaries cells{data_.cell_sum, data_.cell_ss, data_.cell_n};
    return compute_deviance(fit_.fitted, state_.sigma2.memptr(), data_.sigma2_by_col, cells,
                            ObservedRule::nonzero);
  }

  const AmmiData& data_;
  AmmiState state_;
  TermScratch scratch_;
  ByColTables tables_;
  AmmiFit fit_;
  AmmiStores stores_;
};

}  // namespace

Rcpp::List kor_gibbs_cpp(const arma::mat& cell_sum, const arma::mat& cell_ss,
                         const arma::mat& cell_n, int n_rep, int n_terms, bool hold_tau,
                         bool sigma2_by_col, Rcpp::List priors, Rcpp::List inits,
                         const arma::mat& alpha_ref, bool align_sign, int n_iter,
                         const Rcpp::IntegerVector& keep, const arma::vec& y_obs,
                         const arma::uvec& y_cell, bool pointwise) {
  AmmiData data(cell_sum, cell_ss, cell_n, alpha_ref);
  data.hold_tau = hold_tau;
  data.sigma2_by_col = sigma2_by_col;
  data.align_sign = align_sign;
  prepare_ammi_data(data, n_rep, n_terms);
  data.prior = read_ammi_priors(priors, data);
  AmmiState state = read_ammi_inits(inits, data);
  check_cell_tables(cell_sum, cell_ss, cell_n);
  state.cell_mean = cell_sum / static_cast<double>(n_rep);
  state.within_ss = observed_within_ss(data);
  const RunSettings<UnsignedCells> run =
      ammi_run_settings(data, state, n_iter, keep, y_obs, y_cell, pointwise);
  AugmentSampler sampler(data, std::move(state));
  return run_sampler(sampler, run);
}
