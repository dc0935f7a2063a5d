// Frame of the stability-model sampler: reads the settings, summarises the observed cells,
// runs the iterations and stores the kept ones.
#include "stab/kor_stab.h"

#include "common/fit_stats.h"
#include "common/host_stores.h"
#include "common/keep_flags.h"
#include "common/sum_zero_basis.h"
#include "stab/stab_steps.h"
#include "stab/stab_types.h"

namespace {

void read_priors(const Rcpp::List& priors, StabPriors& p) {
  p.mu_var = Rcpp::as<double>(priors["mu_var"]);
  p.g_var = Rcpp::as<double>(priors["g_var"]);
  p.h_var = Rcpp::as<double>(priors["h_var"]);
  p.b_var = Rcpp::as<double>(priors["b_var"]);
  p.nu = Rcpp::as<double>(priors["nu"]);
  p.s2 = Rcpp::as<double>(priors["s2"]);
  p.nu_d = Rcpp::as<double>(priors["nu_d"]);
  p.s2_d = Rcpp::as<double>(priors["s2_d"]);
}

void summarise_cells(const arma::mat& cell_sum, const arma::mat& cell_ss, StabData& data) {
  data.cell_mean.zeros(data.n_row, data.n_col);
  data.observed.zeros(data.n_row, data.n_col);
  for (arma::uword j = 0; j < data.n_col; ++j) {
    for (arma::uword i = 0; i < data.n_row; ++i) {
      const double n = data.cell_n(i, j);
      if (!(n > 0.0)) continue;
      const double s = cell_sum(i, j);
      data.observed(i, j) = 1;
      data.cell_mean(i, j) = s / n;
      data.n_total += n;
      data.pooled_within_ss += cell_ss(i, j) - s * s / n;
    }
  }
}

void read_inits(const Rcpp::List& inits, const StabData& data, StabState& state) {
  (void)Rcpp::as<double>(inits["mu"]);  // drawn first in every iteration: never used
  state.sigma2 = Rcpp::as<double>(inits["sigma2"]);
  state.g = Rcpp::as<arma::vec>(inits["g"]);
  state.h = Rcpp::as<arma::vec>(inits["h"]);
  state.b = Rcpp::as<arma::vec>(inits["b"]);
  state.sd2 = Rcpp::as<arma::vec>(inits["sd2"]);
  if (data.model_kind == 2) state.b.zeros();
  state.d.zeros(data.n_row, data.n_col);
}

struct StabStores {
  arma::vec mu;
  arma::vec sigma2;
  arma::mat g;
  arma::mat h;
  arma::mat b;
  arma::mat sd2;
  // The K x (I J) host matrix of d, written directly: kept iterations are gathered in
  // blocks of d_block columns ((I J) x d_block, contiguous) and each full block goes into
  // the host matrix with one blocked transpose. The largest store exists only once.
  Rcpp::NumericMatrix d;
  arma::mat d_pending;
  arma::uword d_first = 0;  // kept-iteration index of d_pending's first column
  arma::uword d_count = 0;  // columns of d_pending in use
  static constexpr arma::uword d_block = 32;
  arma::vec deviance;
  Pointwise pointwise;

  StabStores(arma::uword n_saved, const StabData& data, arma::uword n_obs)
      : mu(n_saved, arma::fill::zeros),
        sigma2(n_saved, arma::fill::zeros),
        g(n_saved, data.n_row, arma::fill::zeros),
        h(n_saved, data.n_col, arma::fill::zeros),
        b(n_saved, data.n_row, arma::fill::zeros),
        sd2(n_saved, data.shared_deviance() ? 1 : data.n_row, arma::fill::zeros),
        // Not zero-filled: every kept iteration writes its whole row, and rows that no
        // iteration writes are cleared at the end (finish()).
        d(Rf_allocMatrix(REALSXP, static_cast<int>(n_saved),
                         static_cast<int>(data.n_row * data.n_col))),
        d_pending(data.n_row * data.n_col, std::min<arma::uword>(d_block, n_saved)),
        deviance(n_saved, arma::fill::zeros),
        pointwise(n_obs) {}

  void flush_d() {
    const arma::uword n_kept = static_cast<arma::uword>(d.nrow());
    const arma::uword n_val = d_pending.n_rows;
    double* out = d.begin();
    for (arma::uword c0 = 0; c0 < n_val; c0 += d_block) {
      const arma::uword c1 = std::min(n_val, c0 + d_block);
      for (arma::uword k = 0; k < d_count; ++k) {
        const double* src = d_pending.colptr(k);
        for (arma::uword c = c0; c < c1; ++c) out[(d_first + k) + n_kept * c] = src[c];
      }
    }
    d_first += d_count;
    d_count = 0;
  }

  void finish() {
    flush_d();
    const arma::uword n_kept = static_cast<arma::uword>(d.nrow());
    const arma::uword n_val = d_pending.n_rows;
    double* out = d.begin();
    for (arma::uword c = 0; c < n_val; ++c) {
      for (arma::uword k = d_first; k < n_kept; ++k) out[k + n_kept * c] = 0.0;
    }
  }

  void store(const StabState& s, arma::uword k) {
    mu(k) = s.mu;
    sigma2(k) = s.sigma2;
    g.row(k) = s.g.t();
    h.row(k) = s.h.t();
    b.row(k) = s.b.t();
    sd2.row(k) = s.sd2.t();
    // Kept iterations arrive in order (k = d_first + d_count).
    std::copy(s.d.begin(), s.d.end(), d_pending.colptr(d_count));
    ++d_count;
    if (d_count == d_pending.n_cols) flush_d();
  }
};

}  // namespace

Rcpp::List kor_stab_cpp(const arma::mat& cell_sum, const arma::mat& cell_ss,
                        const arma::mat& cell_n, int model_kind, Rcpp::List priors,
                        Rcpp::List inits, int n_iter, Rcpp::IntegerVector keep,
                        const arma::vec& y_obs, const Rcpp::IntegerVector& y_cell,
                        bool pointwise) {
  Rcpp::RNGScope rng_scope;
  StabData data(cell_n);
  data.n_row = cell_sum.n_rows;
  data.n_col = cell_sum.n_cols;
  data.model_kind = model_kind;
  read_priors(priors, data.prior);
  data.h_row = sum_zero_basis(static_cast<int>(data.n_row));
  data.h_col = sum_zero_basis(static_cast<int>(data.n_col));
  summarise_cells(cell_sum, cell_ss, data);

  StabState state;
  read_inits(inits, data, state);

  const int n_saved = n_iter > 0 ? sum_int_prefix(keep, n_iter) : 0;
  // Negative flags (an NA reads as the most negative int) can make the count negative;
  // taken as an unsigned row count it would ask for billions of rows.
  if (n_saved < 0) {
    Rcpp::stop("keep adds up to %d stored iterations; the count cannot be negative", n_saved);
  }
  StabStores stores(static_cast<arma::uword>(n_saved), data, y_obs.n_elem);

  const CellSummaries cells{cell_sum, cell_ss, cell_n};
  // A y_cell shorter than y_obs warns and leaves the observation out; a negative entry,
  // read as unsigned, fails the bounds check like any index past the table.
  const auto cell_of = [&y_cell](arma::uword a, arma::uword& p) {
    const R_xlen_t at = static_cast<R_xlen_t>(a);
    if (at >= y_cell.size()) {
      read_int_checked(y_cell, at);
      return false;
    }
    p = static_cast<arma::uword>(static_cast<unsigned int>(y_cell[at]));
    return true;
  };
  arma::uword k = 0;
  for (int t = 0; t < n_iter; ++t) {
    stab_iteration(data, state);
    if (read_int_checked(keep, t) == 0) continue;
    stores.store(state, k);
    const arma::vec sigma2(1, arma::fill::value(state.sigma2));
    stores.deviance(k) =
        compute_deviance(state.fitted, sigma2, false, cells, ObservedRule::positive);
    if (pointwise) {
      accumulate_pointwise(state.fitted, sigma2, false, y_obs, cell_of,
                           static_cast<double>(k + 1), stores.pointwise);
    }
    ++k;
  }

  stores.finish();
  stores.pointwise.finish();
  return Rcpp::List::create(
      Rcpp::Named("mu") = one_column_matrix(stores.mu),
      Rcpp::Named("sigma2") = one_column_matrix(stores.sigma2),
      Rcpp::Named("g") = host_matrix(stores.g), Rcpp::Named("h") = host_matrix(stores.h),
      Rcpp::Named("b") = host_matrix(stores.b), Rcpp::Named("sd2") = host_matrix(stores.sd2),
      Rcpp::Named("d") = stores.d,
      Rcpp::Named("deviance") = one_column_matrix(stores.deviance),
      Rcpp::Named("lse") = one_column_matrix(stores.pointwise.lse),
      Rcpp::Named("lmean") = one_column_matrix(stores.pointwise.lmean),
      Rcpp::Named("lm2") = one_column_matrix(stores.pointwise.lm2));
}
