// The AMMI routine: reads and checks its arguments, fixes what does not change, and runs
// its sampler through the common driver.
#include "ammi/kor_gibbs.h"

#include <algorithm>
#include <cmath>

#include "ammi/ammi_steps.h"
#include "common/driver.h"
#include "common/library_errors.h"
#include "common/sum_zero_basis.h"

namespace {

class AmmiSampler {
 public:
  AmmiSampler(const AmmiData& data, AmmiState state) : data_(data), state_(std::move(state)) {}

  // "scalar" packs mu, the error variance(s), tau (unless held), delta and lambda.
  void add_stores(Stores& stores) {
    scalar_ = stores.add("scalar", scalar_width(data_));
    alpha_ = stores.add("alpha", data_.n_row, data_.terms());
    gamma_ = stores.add("gamma", data_.n_col, data_.terms());
  }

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

  void store(Stores& stores) const {
    double* row = stores.row(scalar_);
    *row++ = state_.mu;
    row = std::copy_n(state_.sigma2.begin(), n_variances(data_), row);
    if (!data_.hold_tau) row = std::copy(state_.tau.begin(), state_.tau.end(), row);
    row = std::copy(state_.delta.begin(), state_.delta.end(), row);
    std::copy_n(state_.lambda.begin(), data_.terms(), row);
    const arma::uword q = data_.terms();
    std::copy_n(state_.alpha.begin(), data_.n_row * q, stores.row(alpha_));
    std::copy_n(state_.gamma.begin(), data_.n_col * q, stores.row(gamma_));
  }

  FitView fit() const {
    return FitView{fit_.fitted, state_.sigma2.memptr(), data_.sigma2_by_col, deviance()};
  }

  // The sampler has no accept/reject step: "accept" is always NA.
  void add_extras(NamedList& out) const {
    out.add("accept", Rcpp::NumericVector::create(NA_REAL));
  }

  static arma::uword n_variances(const AmmiData& data) {
    return data.sigma2_by_col ? data.n_col : 1;
  }
  static arma::uword scalar_width(const AmmiData& data) {
    return 1 + n_variances(data) + (data.hold_tau ? 0 : data.n_row) + data.n_col + data.terms();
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
  arma::uword scalar_ = 0, alpha_ = 0, gamma_ = 0;
};

// Rows of the stores: every entry of keep, summed with the host's integer rules. A sum that
// is not a row count (NA, or negative flags) cannot size the stores.
arma::uword ammi_rows(const Rcpp::IntegerVector& keep, arma::uword width) {
  const int n_saved = sum_int_host(keep);
  if (n_saved < 0) fail_store_size(width, static_cast<arma::uword>(n_saved));
  return static_cast<arma::uword>(n_saved);
}

// Sizes, options and the quantities fixed for the run, in the order the routine forms
// them: the contrast matrices before the priors, whose means they project.
void prepare_ammi_data(AmmiData& data, int n_rep, int n_terms) {
  data.n_row = data.cell_sum.n_rows;
  data.n_col = data.cell_sum.n_cols;
  data.n_rep = n_rep;
  data.n_terms = n_terms;
  const double r = n_rep;
  data.n_total = static_cast<double>(data.n_row) * r * static_cast<double>(data.n_col);
  // In floating point: r I and r J overflow an int for a large n_rep.
  data.n_per_col = r * static_cast<double>(data.n_row);
  data.n_per_row = r * static_cast<double>(data.n_col);
  data.complete = arma::accu(data.cell_n == r) == data.cell_n.n_elem;
  data.c_row = sum_zero_basis(static_cast<int>(data.n_row));
  data.c_col = sum_zero_basis(static_cast<int>(data.n_col));
}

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
  const RunSettings<UnsignedCells> run{n_iter, keep,
                                       ammi_rows(keep, AmmiSampler::scalar_width(data)),
                                       {y_obs, UnsignedCells{y_cell}, pointwise}};
  if (n_iter > 0) check_ammi_start(data, state);
  if (pointwise && any_kept(keep, n_iter)) {
    run.obs.cells.check(y_obs.n_elem, data.n_row * data.n_col);
  }
  AmmiSampler sampler(data, std::move(state));
  return run_sampler(sampler, run);
}
