// The rule is that of the posterior package (Vehtari et al. 2021, after Geyer 1992): pairs
// of consecutive autocorrelations rho_{2p} + rho_{2p+1} are summed while they stay positive,
// made non-increasing, and the last even lag is added when it or its pair is not negative.
// The posterior package forms every lag by FFT; for a quantity that mixes well the sequence
// ends after a few lags, and forming only those directly costs O(m) per lag.
#include "draws/geyer_tau.h"

#include <algorithm>
#include <cmath>

namespace {

struct ChainSet {
  const arma::mat& centred;
  const arma::vec& scale;
  arma::uword n_chains;
};

// The chains' averaged autocovariance of quantity q at lag t.
double mean_autocovariance(const ChainSet& s, arma::uword q, arma::uword t) {
  const arma::uword m = s.centred.n_rows;
  double total = 0.0;
  for (arma::uword c = 0; c < s.n_chains; ++c) {
    const arma::uword col = q * s.n_chains + c;
    const double* x = s.centred.colptr(col);
    double sum = 0.0;
    for (arma::uword i = 0; i + t < m; ++i) sum += x[i] * x[i + t];
    total += sum * s.scale(col);
  }
  return total / static_cast<double>(s.n_chains);
}

double geyer_tau(const ChainSet& s, arma::uword q, double mean_var, double var_plus,
                 arma::uword max_pairs) {
  const arma::uword m = s.centred.n_rows;
  if (m <= 5) return 2.0;
  auto rho = [&](arma::uword t) {
    return 1.0 - (mean_var - mean_autocovariance(s, q, t)) / var_plus;
  };
  const double first = 1.0 + rho(1);
  if (!(first > 0.0)) return 2.0;
  const arma::uword n_pairs = m / 2;
  const arma::uword last = std::min<arma::uword>(n_pairs, (m - 5 + 1) / 2 + 1);
  double run_min = first;
  double kept = first;
  for (arma::uword p = 2; p <= last; ++p) {
    if (p > max_pairs) return NA_REAL;
    const double even = rho(2 * p - 2);
    const double pair = even + rho(2 * p - 1);
    if (!(pair > 0.0) || p == last) {
      const double tail = (pair >= 0.0 || even > 0.0) ? even : 0.0;
      return -1.0 + 2.0 * kept + tail;
    }
    run_min = std::min(run_min, pair);
    kept += run_min;
  }
  return NA_REAL;  // not reached: the loop ends at p == last
}

}  // namespace

Rcpp::List kor_geyer_tau_cpp(const arma::mat& centred, const arma::vec& scale,
                             const arma::vec& mean_var, const arma::vec& var_plus,
                             int n_chains, int max_pairs) {
  if (n_chains < 1 || centred.n_cols % static_cast<arma::uword>(n_chains) != 0) {
    Rcpp::stop("`n_chains` must divide the %u columns of `centred`",
               static_cast<unsigned>(centred.n_cols));
  }
  const arma::uword n_q = centred.n_cols / static_cast<arma::uword>(n_chains);
  if (scale.n_elem != centred.n_cols || mean_var.n_elem != n_q || var_plus.n_elem != n_q) {
    Rcpp::stop("`scale` needs one value per chain, `mean_var` and `var_plus` one per quantity");
  }
  if (max_pairs < 1) Rcpp::stop("`max_pairs` must be at least 1");
  const ChainSet s{centred, scale, static_cast<arma::uword>(n_chains)};
  arma::vec tau(n_q);
  for (arma::uword q = 0; q < n_q; ++q) {
    tau(q) = geyer_tau(s, q, mean_var(q), var_plus(q), static_cast<arma::uword>(max_pairs));
  }
  return Rcpp::List::create(Rcpp::Named("tau") = tau);
}
