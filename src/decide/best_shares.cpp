// The shares of the places among the best genotypes of each environment, over a block of
// posterior draws of the cell means. In R this is one selection per draw and environment
// (a call per environment and block, each over a strided copy of the cells); here it is
// one pass over the block.
#include "decide/best_shares.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace {

// The k-th value of x in the order `before` (the k-th largest for std::greater), k <= n:
// the k first values in that order are kept sorted in `kept`, the last of them at the back,
// and a new value enters only if it comes before that one. With k small against n most
// values are refused by one comparison, cheaper than a general selection.
template <typename Before>
double kth_value(const double* x, arma::uword n, arma::uword k, std::vector<double>& kept,
                 Before before) {
  kept.assign(x, x + k);
  std::sort(kept.begin(), kept.end(), before);
  for (arma::uword i = k; i < n; ++i) {
    if (!before(x[i], kept.back())) continue;
    auto at = std::upper_bound(kept.begin(), kept.end() - 1, x[i], before);
    std::copy_backward(at, kept.end() - 1, kept.end());
    *at = x[i];
  }
  return kept.back();
}

// The r-th largest of x[0 .. m - 1], from whichever end is nearer.
double rth_largest(const double* x, arma::uword m, arma::uword r, std::vector<double>& kept) {
  if (2 * r <= m + 1) return kth_value(x, m, r, kept, std::greater<double>());
  return kth_value(x, m, m - r + 1, kept, std::less<double>());
}

// The n_best-th largest value of x, searched next to `hint` (the previous draw's cut:
// successive draws of a chain are alike, so few values lie between the two). With g values
// above the hint, the cut is the n_best-th largest of those when g >= n_best, else the
// (n_best - g)-th largest of the others; either way a selection near one end of a short list.
double cut_value(const double* x, arma::uword n, arma::uword n_best, double hint,
                 std::vector<double>& candidates, std::vector<double>& kept) {
  arma::uword above = 0;
  for (arma::uword i = 0; i < n; ++i) above += x[i] > hint ? 1 : 0;
  const bool upper = above >= n_best;
  candidates.clear();
  for (arma::uword i = 0; i < n; ++i) {
    if ((x[i] > hint) == upper) candidates.push_back(x[i]);
  }
  return rth_largest(candidates.data(), candidates.size(), upper ? n_best : n_best - above, kept);
}

// Adds one draw's shares to sums: against the value at the cut, a value above it takes a
// whole place, one below none, and the values equal to it share the places the values
// above leave, so a draw's shares add up to n_best and no genotype gains from an arbitrary
// tie break.
void add_draw_shares(const double* x, arma::uword n, arma::uword n_best, double cut,
                     double* sums) {
  double above = 0.0;
  double at = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    above += x[i] > cut ? 1.0 : 0.0;
    at += x[i] == cut ? 1.0 : 0.0;
  }
  const double tied = (static_cast<double>(n_best) - above) / at;
  for (arma::uword i = 0; i < n; ++i) {
    if (x[i] > cut) {
      sums[i] += 1.0;
    } else if (x[i] == cut) {
      sums[i] += tied;
    }
  }
}

}  // namespace

Rcpp::List kor_best_shares_cpp(const arma::mat& cells, int n_genotypes, int n_best,
                               bool increase) {
  if (n_genotypes < 1 || cells.n_cols % static_cast<arma::uword>(n_genotypes) != 0) {
    Rcpp::stop("`n_genotypes` must divide the %u columns of `cells`",
               static_cast<unsigned>(cells.n_cols));
  }
  if (n_best < 1 || n_best > n_genotypes) {
    Rcpp::stop("`n_best` must be between 1 and the number of genotypes (%d)", n_genotypes);
  }
  if (cells.has_nan()) Rcpp::stop("the cell means contain missing values");
  const arma::uword n_i = static_cast<arma::uword>(n_genotypes);
  const arma::uword n_j = cells.n_cols / n_i;
  const arma::uword n_s = cells.n_rows;
  const double sign = increase ? 1.0 : -1.0;
  arma::mat sums(n_i, n_j, arma::fill::zeros);
  // One environment's cells with each draw's genotypes side by side.
  std::vector<double> slab(n_s * n_i);
  std::vector<double> candidates;
  std::vector<double> kept;
  const arma::uword best = static_cast<arma::uword>(n_best);
  for (arma::uword j = 0; j < n_j; ++j) {
    for (arma::uword i = 0; i < n_i; ++i) {
      const double* col = cells.colptr(j * n_i + i);
      for (arma::uword s = 0; s < n_s; ++s) slab[s * n_i + i] = sign * col[s];
    }
    double cut = n_s > 0 ? rth_largest(slab.data(), n_i, best, kept) : 0.0;
    for (arma::uword s = 0; s < n_s; ++s) {
      const double* x = &slab[s * n_i];
      cut = cut_value(x, n_i, best, cut, candidates, kept);
      add_draw_shares(x, n_i, best, cut, sums.colptr(j));
    }
  }
  return Rcpp::List::create(Rcpp::Named("sums") = sums);
}
