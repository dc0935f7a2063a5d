// The observed-data AMMI routine: reads and checks its arguments, forms the observed cell
// tables and runs its sampler through the common driver. One iteration: the weights of
// the current variances -> (mu, tau, delta) as one block -> each term (lambda, alpha,
// gamma) -> pair moves where a score's complement is a line -> the core move -> the error
// variance(s).
#include "observed/kor_observed.h"

#include <utility>
#include <cmath>

#include "ammi_model/ammi_read.h"
#include "ammi_model/ammi_run.h"
#include "ammi_model/ammi_stores.h"
#include "common/driver.h"
#include "observed/observed_types.h"

namespace {

class ObservedSampler {
 public:
  ObservedSampler(const AmmiData& data, const ObservedTables& tables, AmmiState state)
      : data_(data), tab_(tables), state_(std::move(state)) {}

  void add_stores(Stores& stores) { stores_.add(stores, data_); }

  void iterate() {
    set_observed_weights(data_, tab_, state_, work_);
    draw_observed_effects(data_, tab_, state_, work_);
    draw_observed_terms(data_, tab_, state_, work_);
    draw_observed_pairs(data_, state_, work_);
    draw_observed_core(data_, tab_, state_, work_);
    draw_factor_rows(data_, tab_, state_, work_);
    draw_observed_sigma2(data_, tab_, state_, work_);
  }

  void store(Stores& stores) const { stores_.write(stores, data_, state_); }

  FitView fit() const {
    const CellSummaries cells{data_.cell_sum, data_.cell_ss, data_.cell_n};
    const double deviance =
        compute_deviance(work_.fitted, state_.sigma2.memptr(), data_.sigma2_by_col, cells,
                         tab_.seen_by_col.start, tab_.seen_by_col.index);
    return FitView{work_.fitted, state_.sigma2.memptr(), data_.sigma2_by_col, deviance};
  }

  void add_extras(NamedList& out) const {
    const auto rate = [](double accepts, double tries) {
      return tries > 0.0 ? accepts / tries : NA_REAL;
    };
    out.add("accept", Rcpp::NumericVector::create(
                          Rcpp::Named("core") = rate(work_.core_accepts, work_.core_tries),
                          Rcpp::Named("rows") = rate(work_.row_accepts, work_.row_tries)));
  }

 private:
  const AmmiData& data_;
  const ObservedTables& tab_;
  AmmiState state_;
  ObservedWork work_;
  AmmiStores stores_;
};

// A count must be a whole number of plots, at least 0: it weights its cell.
void check_counts(const arma::mat& n) {
  for (arma::uword j = 0; j < n.n_cols; ++j) {
    for (arma::uword i = 0; i < n.n_rows; ++i) {
      const double c = n.at(i, j);
      if (!(c >= 0.0 && c <= 1e15 && std::trunc(c) == c)) {
        Rcpp::stop("the count of cell (%u, %u) is %g, not a number of plots",
                   static_cast<unsigned>(i + 1), static_cast<unsigned>(j + 1), c);
      }
    }
  }
}

SeenCells seen_cells(const arma::mat& count) {
  SeenCells s;
  s.start.assign(count.n_rows + 1, 0);
  for (arma::uword i = 0; i < count.n_rows; ++i) {
    for (arma::uword j = 0; j < count.n_cols; ++j) {
      if (count(i, j) > 0.0) s.index.push_back(j);
    }
    s.start[i + 1] = s.index.size();
  }
  return s;
}

// Called after the priors are read.
ObservedTables observed_tables(const AmmiData& data) {
  ObservedTables t;
  t.count = data.cell_n;
  t.mean.zeros(data.n_row, data.n_col);
  const arma::uvec seen = arma::find(t.count > 0.0);
  t.mean.elem(seen) = data.cell_sum.elem(seen) / t.count.elem(seen);
  t.within_ss = observed_within_ss(data);
  t.n_obs = arma::sum(t.count, 0).t();
  t.n_total = arma::accu(t.count);
  t.tau_prior = data.c_row.t() * data.prior.m_tau / data.prior.tau_var;
  t.delta_prior = data.c_col.t() * data.prior.m_delta / data.prior.delta_var;
  t.seen_by_row = seen_cells(t.count);
  t.seen_by_col = seen_cells(t.count.t());
  return t;
}

}  // namespace

Rcpp::List kor_observed_cpp(const arma::mat& cell_sum, const arma::mat& cell_ss,
                            const arma::mat& cell_n, int n_terms, bool hold_tau,
                            bool sigma2_by_col, Rcpp::List priors, Rcpp::List inits,
                            const arma::mat& alpha_ref, bool align_sign, int n_iter, const Rcpp::IntegerVector& keep, const arma::vec& y_obs,
                            const arma::uvec& y_cell, bool pointwise) {
  check_cell_tables(cell_sum, cell_ss, cell_n);
  check_counts(cell_n);
  AmmiData data(cell_sum, cell_ss, cell_n, alpha_ref);
  data.hold_tau = hold_tau;
  data.sigma2_by_col = sigma2_by_col;
  data.align_sign = align_sign;
  const int largest = cell_n.n_elem > 0 ? static_cast<int>(cell_n.max()) : 0;
  prepare_ammi_data(data, largest, n_terms);
  data.prior = read_ammi_priors(priors, data);
  AmmiState state = read_ammi_inits(inits, data);
  const ObservedTables tables = observed_tables(data);
  const RunSettings<UnsignedCells> run =
      ammi_run_settings(data, state, n_iter, keep, y_obs, y_cell, pointwise);
  ObservedSampler sampler(data, tables, state);
  return run_sampler(sampler, run);
}
