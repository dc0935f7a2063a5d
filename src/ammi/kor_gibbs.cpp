// Frame of the AMMI Gibbs sampler: reads the settings, fixes what does not change, runs the
// iterations and stores the kept ones.
#include "ammi/kor_gibbs.h"

#include "ammi/ammi_steps.h"
#include "ammi/ammi_types.h"
#include "common/fit_stats.h"
#include "common/host_stores.h"
#include "common/keep_flags.h"
#include "common/sum_zero_basis.h"

namespace {

void read_priors(const Rcpp::List& priors, AmmiData& data) {
  AmmiPriors& p = data.prior;
  p.mu_mean = Rcpp::as<double>(priors["mu_mean"]);
  p.mu_var = Rcpp::as<double>(priors["mu_var"]);
  p.tau_var = Rcpp::as<double>(priors["tau_var"]);
  p.delta_var = Rcpp::as<double>(priors["delta_var"]);
  p.lambda_mean = Rcpp::as<double>(priors["lambda_mean"]);
  p.lambda_var = Rcpp::as<double>(priors["lambda_var"]);
  p.nu = Rcpp::as<double>(priors["nu"]);
  p.m_tau = data.c_row * Rcpp::as<arma::vec>(priors["tau_mean"]);
  p.m_delta = data.c_col * Rcpp::as<arma::vec>(priors["delta_mean"]);
  p.s2 = Rcpp::as<arma::vec>(priors["s2"]);
}

bool has_name(const Rcpp::List& list, const char* name) {
  SEXP names = list.names();
  if (Rf_isNull(names)) return false;
  Rcpp::CharacterVector nm(names);
  for (R_xlen_t i = 0; i < nm.size(); ++i) {
    if (nm[i] == name) return true;
  }
  return false;
}

void read_inits(const Rcpp::List& inits, const AmmiData& data, AmmiState& state) {
  state.sigma2 = Rcpp::as<arma::vec>(inits["sigma2"]);
  state.lambda = Rcpp::as<arma::vec>(inits["lambda"]);
  state.alpha = Rcpp::as<arma::mat>(inits["alpha"]);
  state.gamma = Rcpp::as<arma::mat>(inits["gamma"]);
  state.mu = 0.0;
  state.tau.zeros(data.n_row);
  state.delta.zeros(data.n_col);
  if (has_name(inits, "mu")) {
    state.mu = Rcpp::as<double>(inits["mu"]);
    state.tau = Rcpp::as<arma::vec>(inits["tau"]);
    state.delta = Rcpp::as<arma::vec>(inits["delta"]);
  }
}

// Within-cell sums of squares of the observed replicates, per column.
arma::vec observed_within_ss(const AmmiData& data) {
  arma::vec within(data.n_col, arma::fill::zeros);
  for (arma::uword j = 0; j < data.n_col; ++j) {
    for (arma::uword i = 0; i < data.n_row; ++i) {
      const double n = data.cell_n(i, j);
      if (n > 0.0) {
        const double s = data.cell_sum(i, j);
        within(j) += data.cell_ss(i, j) - s * s / n;
      }
    }
  }
  return within;
}

// Each kept iteration fills one column of the scalar and score stores (contiguous writes);
// the host receives them as kept x values matrices and kept x n x Q arrays.
struct AmmiStores {
  arma::uword n_saved;
  arma::mat scalar;  // W x K
  arma::mat alpha;   // (I Q) x K
  arma::mat gamma;   // (J Q) x K
  arma::vec deviance;
  Pointwise pointwise;

  AmmiStores(arma::uword n_saved, arma::uword width, arma::uword n_row, arma::uword n_col,
             arma::uword n_terms, arma::uword n_obs)
      : n_saved(n_saved),
        scalar(width, n_saved, arma::fill::zeros),
        alpha(n_row * n_terms, n_saved, arma::fill::zeros),
        gamma(n_col * n_terms, n_saved, arma::fill::zeros),
        deviance(n_saved, arma::fill::zeros),
        pointwise(n_obs) {}
};

// Copies column q of a score matrix into its segment of a store column, with the size
// check (and message) of a row assignment into a kept x n slice.
void store_score_column(const arma::mat& scores, int q, arma::uword n, double* dest) {
  const auto col = scores.col(static_cast<arma::uword>(q));
  if (col.n_elem != n) {
    arma::rowvec slot(n);
    slot = col.t();  // reports "copy into submatrix" with both sizes
  }
  std::copy(col.begin(), col.end(), dest + static_cast<arma::uword>(q) * n);
}

void store_iteration(const AmmiData& data, const AmmiState& state, arma::uword k,
                     arma::uword n_var, AmmiStores& stores) {
  if (k >= stores.n_saved) {
    // More iterations flagged than rows counted: the library's row check reports it.
    const arma::mat rows(stores.n_saved, 1);
    (void)rows.row(k);
  }
  double* row = stores.scalar.colptr(k);
  arma::uword col = 0;
  row[col++] = state.mu;
  for (arma::uword e = 0; e < n_var; ++e) row[col++] = state.sigma2(e);
  if (!data.hold_tau) {
    for (arma::uword i = 0; i < data.n_row; ++i) row[col++] = state.tau(i);
  }
  for (arma::uword j = 0; j < data.n_col; ++j) row[col++] = state.delta(j);
  for (int q = 0; q < data.n_terms; ++q) row[col++] = state.lambda(q);
  for (int q = 0; q < data.n_terms; ++q) {
    store_score_column(state.alpha, q, data.n_row, stores.alpha.colptr(k));
    store_score_column(state.gamma, q, data.n_col, stores.gamma.colptr(k));
  }
}

// With complete data every cell holds r observations, and for a cell
// ss - 2 F s + r F^2 = (ss - s^2 / r) + r (s / r - F)^2: the deviance's sums of squares are
// those the variance step formed (within_ss plus r times the squared cell residuals).
bool deviance_from_sums(const AmmiData& data) { return data.complete && data.n_rep > 0; }

double deviance_of_sums(const AmmiData& data, const AmmiState& state) {
  if (!data.sigma2_by_col) {
    const double v = state.sigma2(0);
    return state.resid_ss(0) / v + data.n_total * std::log(fit_stats::two_pi * v);
  }
  double deviance = 0.0;
  for (arma::uword j = 0; j < data.n_col; ++j) {
    const double v = state.sigma2(j);
    deviance += state.resid_ss(j) / v + data.n_per_col * std::log(fit_stats::two_pi * v);
  }
  return deviance;
}

// The deviance of stored iteration k and, when y_obs is given, the per-observation
// accumulators; the fitted table is formed only when one of them needs it.
void store_fit_statistics(const AmmiData& data, AmmiState& state, arma::uword k,
                          const CellSummaries& cells, const arma::vec* y_obs,
                          const arma::uvec& y_cell, AmmiStores& stores) {
  const bool from_sums = deviance_from_sums(data);
  if ((!from_sums || y_obs != nullptr) && !state.fitted_ready) {
    ammi_fitted_into(state, state.fitted);
  }
  state.fitted_ready = false;
  stores.deviance(k) = from_sums ? deviance_of_sums(data, state)
                                 : compute_deviance(state.fitted, state.sigma2,
                                                    data.sigma2_by_col, cells,
                                                    ObservedRule::nonzero);
  if (y_obs == nullptr) return;
  const auto cell_of = [&y_cell](arma::uword a, arma::uword& p) {
    p = y_cell(a);
    return true;
  };
  accumulate_pointwise(state.fitted, state.sigma2, data.sigma2_by_col, *y_obs, cell_of,
                       static_cast<double>(k + 1), stores.pointwise);
}

}  // namespace

Rcpp::List kor_gibbs_cpp(const arma::mat& cell_sum, const arma::mat& cell_ss,
                         const arma::mat& cell_n, int n_rep, int n_terms, bool hold_tau,
                         bool sigma2_by_col, Rcpp::List priors, Rcpp::List inits,
                         const arma::mat& alpha_ref, bool align_sign, int n_iter,
                         const Rcpp::IntegerVector& keep, const arma::vec& y_obs,
                         const arma::uvec& y_cell, bool pointwise) {
  AmmiData data(cell_sum, cell_ss, cell_n, alpha_ref);
  data.n_row = cell_sum.n_rows;
  data.n_col = cell_sum.n_cols;
  data.n_rep = n_rep;
  data.n_terms = n_terms;
  data.hold_tau = hold_tau;
  data.sigma2_by_col = sigma2_by_col;
  data.align_sign = align_sign;
  const double r = n_rep;
  data.n_total = static_cast<double>(data.n_row) * r * static_cast<double>(data.n_col);
  // In floating point: r I and r J overflow an int for a large n_rep.
  data.n_per_col = r * static_cast<double>(data.n_row);
  data.n_per_row = r * static_cast<double>(data.n_col);
  const arma::uword n_complete = arma::accu(cell_n == r);
  data.complete = n_complete == cell_n.n_elem;
  data.c_row = sum_zero_basis(static_cast<int>(data.n_row));
  data.c_col = sum_zero_basis(static_cast<int>(data.n_col));

  read_priors(priors, data);

  AmmiState state;
  read_inits(inits, data, state);
  state.cell_mean = cell_sum / r;
  state.within_ss = observed_within_ss(data);

  const arma::uword n_var = sigma2_by_col ? data.n_col : 1;
  const arma::uword n_tau = hold_tau ? 0 : data.n_row;
  const int n_saved = sum_int_host(keep);
  const arma::uword width = 1 + n_var + n_tau + data.n_col + (n_terms > 0 ? n_terms : 0);
  const arma::uword n_slices = n_terms > 0 ? n_terms : 0;
  AmmiStores stores(static_cast<arma::uword>(n_saved), width, data.n_row, data.n_col, n_slices,
                    y_obs.n_elem);

  const CellSummaries cells{cell_sum, cell_ss, cell_n};
  arma::uword k = 0;
  for (int t = 0; t < n_iter; ++t) {
    if (!data.complete) complete_cells(data, state);
    if (sigma2_by_col) {
      draw_effects_by_col(data, state);
      draw_terms_by_col(data, state);
      draw_sigma2_by_col(data, state);
    } else {
      draw_effects_common(data, state);
      draw_terms_common(data, state);
      draw_sigma2_common(data, state);
    }
    if (read_int_checked(keep, t) == 0) continue;
    store_iteration(data, state, k, n_var, stores);
    store_fit_statistics(data, state, k, cells, pointwise ? &y_obs : nullptr, y_cell, stores);
    ++k;
  }
  stores.pointwise.finish();

  return Rcpp::List::create(
      Rcpp::Named("scalar") = host_matrix_from_columns(stores.scalar),
      Rcpp::Named("alpha") = host_array_from_columns(stores.alpha, data.n_row, n_slices),
      Rcpp::Named("gamma") = host_array_from_columns(stores.gamma, data.n_col, n_slices),
      Rcpp::Named("deviance") = one_column_matrix(stores.deviance),
      Rcpp::Named("lse") = one_column_matrix(stores.pointwise.lse),
      Rcpp::Named("lmean") = one_column_matrix(stores.pointwise.lmean),
      Rcpp::Named("lm2") = one_column_matrix(stores.pointwise.lm2),
      Rcpp::Named("accept") = Rcpp::NumericVector::create(NA_REAL));
}
