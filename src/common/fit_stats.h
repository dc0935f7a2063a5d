#ifndef KORVANE_COMMON_FIT_STATS_H
#define KORVANE_COMMON_FIT_STATS_H

#include <cmath>
#include <vector>

#include "common/observations.h"
#include "common/rcpp_armadillo.h"
#include "common/stores.h"

namespace fit_stats {
constexpr double two_pi = 6.283185307179586;
}

// What the fit statistics of a kept iteration read from a sampler: the model mean of every
// cell for the state the iteration left, its error variance (one per column when by_col,
// else one) and its deviance.
struct FitView {
  const arma::mat& fitted;
  const double* variance;
  bool by_col;
  double deviance;
};

// Input cell summaries, never the completed ones: the deviance is that of the observed data.
struct CellSummaries {
  const arma::mat& sum;
  const arma::mat& ss;
  const arma::mat& n;
};

// Which counts make a cell observed: the augmenting sampler counts every non-zero count, the
// stability sampler only positive ones (negative and NaN counts mark empty cells there).
enum class ObservedRule { nonzero, positive };

// -2 x the normal log-likelihood of the observed data, from the cell summaries alone:
// for a cell, sum over its y of (y - F)^2 = ss - 2 F s + n F^2. The variance of column j is
// variance[j] when by_col is set, variance[0] otherwise.
double compute_deviance(const arma::mat& fitted, const double* variance, bool by_col,
                        const CellSummaries& cells, ObservedRule rule);
// The same over a list of the observed cells, column by column: the rows observed in column
// j are rows[start[j] .. start[j + 1] - 1], ascending (the cells the rule keeps, in the
// same order, so the same sum), without a pass over the empty cells of a sparse table.
double compute_deviance(const arma::mat& fitted, const double* variance, bool by_col,
                        const CellSummaries& cells, const std::vector<arma::uword>& start,
                        const std::vector<arma::uword>& rows);

// Running per-observation accumulators of the log-likelihood: log-sum-exp, mean and sum of
// squared deviations (Welford). They hold three numbers per observation (and one scratch
// sum) whatever the number of stored iterations.
//
// The log-sum-exp is carried as its largest term so far (in lse) and the sum of exp(ll -
// largest) (in lse_sum, between 1 and the number of terms, so it cannot overflow): one exp
// per observation and iteration, and a log only once, in finish().
struct Pointwise {
  arma::vec lse;
  arma::vec lmean;
  arma::vec lm2;
  arma::vec lse_sum;
  explicit Pointwise(arma::uword n_obs)
      : lse(n_obs), lmean(n_obs, arma::fill::zeros), lm2(n_obs, arma::fill::zeros),
        lse_sum(n_obs, arma::fill::zeros) {
    lse.fill(-arma::datum::inf);
  }
  // Turns the carried form into the log-sum-exp itself; call once, after the last fold.
  void finish() {
    for (arma::uword a = 0; a < lse.n_elem; ++a) {
      if (lse_sum[a] > 0.0 || std::isnan(lse_sum[a])) lse[a] += std::log(lse_sum[a]);
    }
  }
  // Folds observation a's log-likelihood ll; inv_c is 1 over the number of stored
  // iterations including this one.
  void fold(arma::uword a, double ll, double inv_c) {
    if (ll <= lse[a]) {
      lse_sum[a] += std::exp(ll - lse[a]);
    } else {
      // A new largest term (or a value that is not a number, which then propagates).
      lse_sum[a] = lse_sum[a] * std::exp(lse[a] - ll) + 1.0;
      lse[a] = ll;
    }
    const double d = ll - lmean[a];
    lmean[a] += d * inv_c;
    lm2[a] += d * (ll - lmean[a]);
  }
};

// The normal log-density -0.5 log(2 pi v) - 0.5 e^2 / v as a - b e^2, with a and b formed
// once per variance.
struct LogDensity {
  double a;
  double b;
  explicit LogDensity(double v) : a(-0.5 * std::log(fit_stats::two_pi * v)), b(0.5 / v) {}
};

// Folds every observation's log-likelihood under the fit into the accumulators; c is the
// number of stored iterations including this one. The cells were checked when read.
template <typename Cells>
void accumulate_pointwise(const FitView& fit, const arma::vec& y_obs, const Cells& cells,
                          double c, Pointwise& acc) {
  const arma::uword n_rows = fit.fitted.n_rows;
  const arma::uword n_obs = y_obs.n_elem;
  if (n_obs == 0) return;
  std::vector<LogDensity> dens;
  const arma::uword n_var = fit.by_col ? fit.fitted.n_cols : 1;
  dens.reserve(n_var);
  for (arma::uword j = 0; j < n_var; ++j) dens.emplace_back(fit.variance[j]);
  const double inv_rows = 1.0 / static_cast<double>(n_rows);
  const double* f = fit.fitted.memptr();
  const double* y = y_obs.memptr();
  const double inv_c = 1.0 / c;
  for (arma::uword a = 0; a < n_obs; ++a) {
    arma::uword p = 0;
    if (!cells.cell(a, p)) continue;
    arma::uword col = 0;
    if (fit.by_col) {
      // p / n_rows without an integer division: exact after the correction for p < 2^52.
      col = static_cast<arma::uword>(static_cast<double>(p) * inv_rows);
      if (col * n_rows > p) --col;
      if ((col + 1) * n_rows <= p) ++col;
    }
    const LogDensity& ld = dens[col];
    const double e = y[a] - f[p];
    acc.fold(a, ld.a - ld.b * e * e, inv_c);
  }
}

// The deviance store and the per-observation accumulators of a run.
template <typename Cells>
class FitStatistics {
 public:
  FitStatistics(Stores& stores, const Observations<Cells>& obs)
      : deviance_(stores.add("deviance", 1)), obs_(obs), acc_(obs.y.n_elem) {}

  // Kept iteration k, whose stores row is open.
  void record(const FitView& fit, arma::uword k, Stores& stores) {
    *stores.row(deviance_) = fit.deviance;
    if (obs_.pointwise) {
      accumulate_pointwise(fit, obs_.y, obs_.cells, static_cast<double>(k + 1), acc_);
    }
  }

  void finish_into(NamedList& out) {
    acc_.finish();
    out.add("lse", one_column_matrix(acc_.lse));
    out.add("lmean", one_column_matrix(acc_.lmean));
    out.add("lm2", one_column_matrix(acc_.lm2));
  }

 private:
  arma::uword deviance_;
  const Observations<Cells>& obs_;
  Pointwise acc_;
};

#endif
