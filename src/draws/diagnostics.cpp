// The rank-normalised split R-hat and the bulk and tail effective sample sizes of Vehtari,
// Gelman, Simpson, Carpenter and Buerkner (2021, Bayesian Analysis 16, 667-718), as the
// posterior package computes them, for many quantities at once: a run that stops at its
// targets checks tens of thousands of cell means after each stretch, and one column's
// sorts, normal scores and autocorrelations cost less here than the R matrix passes that
// form them for all columns together.
//
// Each chain of n draws is split into two halves of m = n / 2 draws (the middle draw of an
// odd n left out). R-hat: the larger of the split R-hats of the normal scores of the ranks
// of the draws and of their distances from the median. Bulk ESS: Geyer's estimate on the
// normal scores. Tail ESS: the smaller of the ESS of the indicators of the 5 % and 95 %
// quantiles (type 7, over all draws).
#include "draws/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "draws/geyer_time.h"

namespace {

// The layout of one quantity's draws: `chains` chains of n draws, one after the other.
struct SplitLayout {
  arma::uword n = 0;
  arma::uword chains = 0;
  arma::uword m = 0;  // draws per half chain
  arma::uword halves() const { return 2 * chains; }
  arma::uword size() const { return 2 * chains * m; }
  // The draw of the column that is draw i of half chain h.
  arma::uword row(arma::uword h, arma::uword i) const {
    const arma::uword c = h / 2;
    return c * n + (h % 2 == 0 ? i : n - m + i);
  }
};

// Working memory reused from column to column.
struct Scratch {
  std::vector<double> split;
  std::vector<double> values;
  std::vector<double> ranks;
  std::vector<arma::uword> order;
  std::vector<double> normal;  // normal scores of the half ranks 1, 1.5, ..., N
};

// Average ranks (from 1, ties averaged) of x.
void average_ranks(const std::vector<double>& x, Scratch& s) {
  const arma::uword n = x.size();
  s.order.resize(n);
  std::iota(s.order.begin(), s.order.end(), 0);
  std::sort(s.order.begin(), s.order.end(),
            [&x](arma::uword a, arma::uword b) { return x[a] < x[b]; });
  s.ranks.resize(n);
  for (arma::uword i = 0; i < n;) {
    arma::uword j = i;
    while (j + 1 < n && x[s.order[j + 1]] == x[s.order[i]]) ++j;
    const double rank = 0.5 * static_cast<double>(i + j) + 1.0;
    for (arma::uword k = i; k <= j; ++k) s.ranks[s.order[k]] = rank;
    i = j + 1;
  }
}

// x replaced by the normal scores of its ranks, qnorm((r - 3/8) / (N + 1/4)).
void normal_scores(std::vector<double>& x, Scratch& s) {
  average_ranks(x, s);
  for (arma::uword k = 0; k < x.size(); ++k) {
    x[k] = s.normal[static_cast<arma::uword>(2.0 * s.ranks[k]) - 2];
  }
}

// The split R-hat of draws in half-chain order.
double split_rhat(const std::vector<double>& x, const SplitLayout& l) {
  if (l.m < 2) return NA_REAL;
  const double m = static_cast<double>(l.m);
  double within = 0.0;
  std::vector<double> means(l.halves());
  for (arma::uword h = 0; h < l.halves(); ++h) {
    const double* v = x.data() + h * l.m;
    const double mean = std::accumulate(v, v + l.m, 0.0) / m;
    double ss = 0.0;
    for (arma::uword i = 0; i < l.m; ++i) ss += (v[i] - mean) * (v[i] - mean);
    within += ss / (m - 1.0);
    means[h] = mean;
  }
  within /= static_cast<double>(l.halves());
  const double grand = std::accumulate(means.begin(), means.end(), 0.0) / means.size();
  double between = 0.0;
  for (double mu : means) between += (mu - grand) * (mu - grand);
  between *= m / static_cast<double>(l.halves() - 1);
  return std::sqrt((between / within + m - 1.0) / m);
}

// Geyer's effective sample size of draws in half-chain order (NA below 3 draws per half).
double split_ess(const std::vector<double>& x, const SplitLayout& l, std::vector<double>& c) {
  if (l.m < 3) return NA_REAL;
  const arma::uword n_h = l.halves();
  const double m = static_cast<double>(l.m);
  c.resize(x.size());
  std::vector<double> means(n_h), scale(n_h);
  double mean_var = 0.0;
  for (arma::uword h = 0; h < n_h; ++h) {
    const double* v = x.data() + h * l.m;
    means[h] = std::accumulate(v, v + l.m, 0.0) / m;
    double ss = 0.0;
    for (arma::uword i = 0; i < l.m; ++i) {
      c[h * l.m + i] = v[i] - means[h];
      ss += c[h * l.m + i] * c[h * l.m + i];
    }
    // a half chain's lagged sums of products to its autocovariances (zero for a constant
    // half, as the posterior package sets them)
    scale[h] = ss > 0.0 ? 1.0 / m : 0.0;
    mean_var += ss * scale[h];
  }
  mean_var = mean_var / static_cast<double>(n_h) * m / (m - 1.0);
  const double grand = std::accumulate(means.begin(), means.end(), 0.0) / n_h;
  double spread = 0.0;
  for (double mu : means) spread += (mu - grand) * (mu - grand);
  const double var_plus =
      mean_var * (m - 1.0) / m + (n_h > 1 ? spread / static_cast<double>(n_h - 1) : 0.0);
  auto rho = [&](arma::uword t) {
    double total = 0.0;
    for (arma::uword h = 0; h < n_h; ++h) {
      const double* v = c.data() + h * l.m;
      double sum = 0.0;
      for (arma::uword i = 0; i + t < l.m; ++i) sum += v[i] * v[i + t];
      total += sum * scale[h];
    }
    return 1.0 - (mean_var - total / static_cast<double>(n_h)) / var_plus;
  };
  const double n_total = static_cast<double>(l.size());
  return n_total / std::max(geyer_time(rho, l.m), 1.0 / std::log10(n_total));
}

// The type 7 quantile p of sorted draws, as R's quantile() forms it.
double sorted_quantile(const std::vector<double>& v, double p) {
  const double index = static_cast<double>(v.size() - 1) * p;
  const arma::uword lo = static_cast<arma::uword>(std::floor(index));
  const arma::uword hi = static_cast<arma::uword>(std::ceil(index));
  const double h = index - static_cast<double>(lo);
  if (!(h > 0.0) || v[hi] == v[lo]) return v[lo];
  return (1.0 - h) * v[lo] + h * v[hi];
}

// The ESS of the indicators of draws at most q, NA when they are all equal.
double indicator_ess(const std::vector<double>& split, double q, const SplitLayout& l,
                     Scratch& s) {
  s.ranks.resize(split.size());
  for (arma::uword k = 0; k < split.size(); ++k) s.ranks[k] = split[k] <= q ? 1.0 : 0.0;
  const double first = s.ranks[0];
  if (std::all_of(s.ranks.begin(), s.ranks.end(), [first](double v) { return v == first; })) {
    return NA_REAL;
  }
  std::vector<double> indicators = s.ranks;
  return split_ess(indicators, l, s.values);
}

bool all_equal(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [&v](double x) { return x == v[0]; });
}

// The tail ESS from all n draws sorted in `sorted` and the split draws; NA unless every
// draw is finite and they span more than the machine epsilon.
double tail_ess(const std::vector<double>& sorted, const std::vector<double>& split,
                const SplitLayout& l, Scratch& s) {
  if (!std::isfinite(sorted.front()) || !std::isfinite(sorted.back()) ||
      sorted.back() - sorted.front() < 2.220446049250313e-16) {
    return NA_REAL;
  }
  // both quantiles first: the ESS overwrites the sorted draws as its working memory
  const double q05 = sorted_quantile(sorted, 0.05);
  const double q95 = sorted_quantile(sorted, 0.95);
  const double low = indicator_ess(split, q05, l, s);
  const double high = indicator_ess(split, q95, l, s);
  return (ISNAN(low) || ISNAN(high)) ? NA_REAL : std::min(low, high);
}

// The split R-hat of the normal scores of the ranks of z, NA when z is constant or not
// all numbers. Ranks stay defined for infinite draws, so only NaN rules them out.
double rank_rhat(std::vector<double>& z, const SplitLayout& l, Scratch& s) {
  if (std::any_of(z.begin(), z.end(), [](double v) { return std::isnan(v); }) ||
      all_equal(z)) {
    return NA_REAL;
  }
  normal_scores(z, s);
  return split_rhat(z, l);
}

// R-hat, bulk ESS and tail ESS of column j. The rank-based two are NA when the split
// draws are all equal; R-hat is NA also when their distances from the median are.
void column_diagnostics(const arma::mat& x, arma::uword j, const SplitLayout& l, Scratch& s,
                        double out[3]) {
  out[0] = out[1] = out[2] = NA_REAL;
  if (l.m < 2) return;  // no half chain has a variance
  s.values.assign(x.colptr(j), x.colptr(j) + x.n_rows);
  if (std::any_of(s.values.begin(), s.values.end(), [](double v) { return std::isnan(v); })) {
    return;
  }
  std::sort(s.values.begin(), s.values.end());
  const arma::uword n_all = s.values.size();
  const double median = n_all % 2 == 1 ? s.values[n_all / 2]
                                       : 0.5 * (s.values[n_all / 2 - 1] + s.values[n_all / 2]);
  s.split.resize(l.size());
  for (arma::uword h = 0; h < l.halves(); ++h) {
    for (arma::uword i = 0; i < l.m; ++i) s.split[h * l.m + i] = x.at(l.row(h, i), j);
  }
  out[2] = tail_ess(s.values, s.split, l, s);
  if (all_equal(s.split)) return;
  std::vector<double> z = s.split;
  const double rhat_bulk = rank_rhat(z, l, s);
  out[1] = split_ess(z, l, s.values);
  for (arma::uword k = 0; k < z.size(); ++k) z[k] = std::fabs(s.split[k] - median);
  const double rhat_tail = rank_rhat(z, l, s);
  if (!ISNAN(rhat_tail)) out[0] = std::max(rhat_bulk, rhat_tail);
}

}  // namespace

Rcpp::List kor_diagnostics_cpp(const arma::mat& draws, int n_chains) {
  if (n_chains < 1 || draws.n_rows % static_cast<arma::uword>(n_chains) != 0) {
    Rcpp::stop("`n_chains` must divide the %u rows of `draws`",
               static_cast<unsigned>(draws.n_rows));
  }
  SplitLayout l;
  l.chains = static_cast<arma::uword>(n_chains);
  l.n = draws.n_rows / l.chains;
  l.m = l.n / 2;
  Scratch s;
  const double n_split = static_cast<double>(l.size());
  s.normal.resize(l.size() > 0 ? 2 * l.size() - 1 : 0);
  for (arma::uword k = 0; k < s.normal.size(); ++k) {
    const double rank = 0.5 * static_cast<double>(k + 2);
    s.normal[k] = R::qnorm((rank - 0.375) / (n_split + 0.25), 0.0, 1.0, 1, 0);
  }
  Rcpp::NumericVector rhat(draws.n_cols), bulk(draws.n_cols), tail(draws.n_cols);
  double out[3];
  for (arma::uword j = 0; j < draws.n_cols; ++j) {
    column_diagnostics(draws, j, l, s, out);
    rhat[j] = out[0];
    bulk[j] = out[1];
    tail[j] = out[2];
  }
  return Rcpp::List::create(Rcpp::Named("rhat") = rhat, Rcpp::Named("ess_bulk") = bulk,
                            Rcpp::Named("ess_tail") = tail);
}
