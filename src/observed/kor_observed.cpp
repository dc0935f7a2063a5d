// The observed-data AMMI routine: reads and checks its arguments, forms the observed cell
// tables and runs its sampler through the common driver. One iteration: the weights of
// the current variances -> (mu, tau, delta) as one block -> each term (lambda, alpha,
// gamma) -> pair moves where a score's complement is a line -> the core move -> the row
// moves of the factors with the effects -> with random genotype effects, (sigma2_tau, tau)
// -> with cell effects, (sigma2_r, r) -> the error variance(s). Every step before the cell
// effects' has them integrated out (the weights of set_observed_weights()).
#include "observed/kor_observed.h"

#include <utility>
#include <cmath>

#include "ammi_model/ammi_read.h"
#include "ammi_model/ammi_run.h"
#include "ammi_model/ammi_stores.h"
#include "common/driver.h"
#include "common/read_list.h"
#include "observed/observed_types.h"

namespace {

class ObservedSampler {
 public:
  ObservedSampler(const AmmiData& data, const ObservedTables& tables, AmmiState state,
                  ComponentState comp)
      : data_(data), tab_(tables), state_(std::move(state)), comp_(comp) {}

  void add_stores(Stores& stores) {
    stores_.add(stores, data_);
    components_ = stores.add("components", 2);
  }

  void iterate() {
    set_observed_weights(data_, tab_, state_, comp_, work_);
    draw_observed_effects(data_, tab_, state_, work_);
    draw_observed_terms(data_, tab_, state_, work_);
    draw_observed_pairs(data_, state_, work_);
    draw_observed_core(data_, tab_, state_, work_);
    draw_factor_rows(data_, tab_, state_, work_);
    draw_genotype_variance(tab_, state_, comp_, work_);
    draw_cell_effects(data_, tab_, state_, comp_, work_);
    draw_observed_sigma2(data_, tab_, state_, work_);
  }

  void store(Stores& stores) const {
    stores_.write(stores, data_, state_);
    double* row = stores.kept_row(components_);
    row[0] = comp_.sigma2_tau;
    row[1] = comp_.sigma2_r;
  }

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
  ComponentState comp_;
  ObservedWork work_;
  AmmiStores stores_;
  arma::uword components_ = 0;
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

double read_positive(const Rcpp::List& list, const char* key, const char* what) {
  const double v = read_double(list, key);
  if (!(v > 0.0 && std::isfinite(v))) Rcpp::stop("%s `%s` must be positive, not %g", what, key, v);
  return v;
}

// Genotype effects with a drawn variance when the priors hold nu_tau and s2_tau (then
// they have no tau_var), cell effects when they hold nu_r and s2_r.
RandomEffectPriors read_random_priors(const Rcpp::List& priors, const AmmiData& data) {
  RandomEffectPriors r;
  r.genotype = has_name(priors, "nu_tau");
  if (r.genotype) {
    if (data.hold_tau) Rcpp::stop("the genotype effects are held at zero: no variance to draw");
    r.tau = HalfTPrior{read_positive(priors, "nu_tau", "the prior setting"),
                       read_positive(priors, "s2_tau", "the prior setting")};
  }
  r.cell = has_name(priors, "nu_r");
  if (r.cell) {
    r.cell_effect = HalfTPrior{read_positive(priors, "nu_r", "the prior setting"),
                               read_positive(priors, "s2_r", "the prior setting")};
  }
  return r;
}

// The settings as the reader both AMMI samplers share takes them: it reads a fixed prior
// variance of tau, which a drawn sigma2_tau replaces (every step reads the iteration's
// variance from the work tables), so a placeholder stands in for it.
Rcpp::List shared_priors(const Rcpp::List& priors) {
  if (!has_name(priors, "nu_tau") || has_name(priors, "tau_var")) return priors;
  Rcpp::List out = Rcpp::clone(priors);
  out.push_back(1.0, "tau_var");
  return out;
}

ComponentState read_components(const Rcpp::List& inits, const RandomEffectPriors& r) {
  ComponentState c;
  if (r.genotype) c.sigma2_tau = read_positive(inits, "sigma2_tau", "the starting value");
  if (r.cell) c.sigma2_r = read_positive(inits, "sigma2_r", "the starting value");
  return c;
}

// Called after the priors are read.
ObservedTables observed_tables(const AmmiData& data, const RandomEffectPriors& random) {
  ObservedTables t;
  t.count = data.cell_n;
  t.mean.zeros(data.n_row, data.n_col);
  const arma::uvec seen = arma::find(t.count > 0.0);
  t.mean.elem(seen) = data.cell_sum.elem(seen) / t.count.elem(seen);
  t.within_ss = observed_within_ss(data);
  t.n_obs = arma::sum(t.count, 0).t();
  t.n_total = arma::accu(t.count);
  t.tau_prior = data.c_row.t() * data.prior.m_tau / data.prior.tau_var;
  t.tau_centre = data.c_row.t() * data.prior.m_tau;
  t.random = random;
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
  data.prior = read_ammi_priors(shared_priors(priors), data);
  const RandomEffectPriors random = read_random_priors(priors, data);
  AmmiState state = read_ammi_inits(inits, data);
  const ComponentState comp = read_components(inits, random);
  const ObservedTables tables = observed_tables(data, random);
  const RunSettings<UnsignedCells> run =
      ammi_run_settings(data, state, n_iter, keep, y_obs, y_cell, pointwise);
  ObservedSampler sampler(data, tables, state, comp);
  return run_sampler(sampler, run);
}
