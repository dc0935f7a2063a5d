// The log-likelihood summaries of WAIC formed after a run from the kept draws. The
// observations come in tiles of consecutive cells and the draws in passes of a few dozen,
// so that one pass holds its log-likelihoods (draws x tile) in the processor's cache: a
// first sweep forms them with each observation's largest value and mean, a second adds the
// exponentials and the squared deviations along contiguous arrays (exp_lanes.h), and the
// pass is merged into the running summaries exactly (the largest term of a log-sum-exp,
// Chan's update of mean and sum of squares).
//
// A draw's cell means are formed for a tile's cells only, from its factors. The caller
// orders the cells along the larger dimension last, so that a tile spans few of its levels
// and all of the smaller dimension's: the smaller dimension's factors are laid out draw by
// draw once per block, the few levels of the larger one copied per tile and draw, and each
// cell reads two short contiguous runs.
#include "draws/loglik_fold.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "draws/exp_lanes.h"

namespace {

constexpr arma::uword tile_obs = 512;
// Passes start at multiples of this count from the block's first draw: blocks whose sizes
// are multiples of it give the same summaries, to the last bit, however they are cut.
constexpr arma::uword pass_draws = 64;
constexpr double two_pi = 6.283185307179586;
constexpr arma::uword no_slot = static_cast<arma::uword>(-1);

// A host matrix with one row per draw, read in place.
struct DrawColumns {
  const double* x;
  arma::uword n_cols;
};

// One dimension of the table as the cell means use it: per draw and level, its additive
// part and its Q term values (scaled by the term sizes on the rows' side).
struct Side {
  DrawColumns add, terms;
  arma::uword n;
  bool scaled;
};

// A block's fixed inputs.
struct FoldInputs {
  arma::uword n_draws, n_q;
  Side rows, cols;
  DrawColumns sizes, shift;
  const arma::uvec& cells;
  const arma::vec& y;
  const arma::uvec& obs_cell;
  arma::mat dens_a;  // variances x draws: -0.5 log(2 pi v)
  arma::mat dens_b;  // variances x draws: 0.5 / v
  bool rows_small;   // whether a tile spans every row (else every column)
  arma::mat small;   // the smaller side's values, (Q + 1) per level, one draw per column
};

const Side& small_side(const FoldInputs& in) { return in.rows_small ? in.rows : in.cols; }
const Side& large_side(const FoldInputs& in) { return in.rows_small ? in.cols : in.rows; }

// Draw s's values of some levels of a side: values[(Q + 1) l] = add[s, level], then the
// term values of that level.
void level_values(const FoldInputs& in, const Side& side, arma::uword s,
                  const arma::uword* levels, arma::uword n_levels, double* values) {
  const arma::uword b = in.n_draws;
  const arma::uword width = in.n_q + 1;
  for (arma::uword l = 0; l < n_levels; ++l) {
    const double* x = side.terms.x + s + b * levels[l];
    double* v = values + width * l;
    v[0] = side.add.x[s + b * levels[l]];
    for (arma::uword q = 0; q < in.n_q; ++q) {
      v[q + 1] = side.scaled ? in.sizes.x[s + b * q] * x[b * side.n * q] : x[b * side.n * q];
    }
  }
}

// Working arrays of one tile, reused from tile to tile.
struct Tile {
  std::vector<arma::uword> levels, slot;   // the tile's levels of the larger side; their places
  std::vector<arma::uword> small, large;   // per cell: its level of the smaller side, its place
  std::vector<arma::uword> at, var;        // per observation: its cell in the tile, its variance
  std::vector<double> values, f, ll, high, total, mean, top, sum, squares;
  Tile(arma::uword n_large, arma::uword n_q)
      : slot(n_large, no_slot), small(tile_obs), large(tile_obs), at(tile_obs), var(tile_obs),
        values((n_q + 1) * tile_obs), f(tile_obs), ll(pass_draws * tile_obs), high(tile_obs),
        total(tile_obs), mean(tile_obs), top(tile_obs), sum(tile_obs), squares(tile_obs) {}
};

// The summaries being built: columns top, sum, mean, squares of an [L, 4] matrix.
struct Running {
  double* top;
  double* sum;
  double* mean;
  double* squares;
  double n;
};

void cell_means(const FoldInputs& in, arma::uword s, arma::uword c0, arma::uword n_cells,
                Tile& t) {
  const arma::uword width = in.n_q + 1;
  level_values(in, large_side(in), s, t.levels.data(), t.levels.size(), t.values.data());
  const double* small = in.small.colptr(s);
  arma::uword k = 0;
#if defined(__SSE2__)
  // two cells per lane pair, each summed in the order of the scalar loop below
  for (; k + 2 <= n_cells; k += 2) {
    const double* u0 = small + width * t.small[k];
    const double* u1 = small + width * t.small[k + 1];
    const double* v0 = &t.values[width * t.large[k]];
    const double* v1 = &t.values[width * t.large[k + 1]];
    __m128d f = _mm_add_pd(_mm_set_pd(u1[0], u0[0]), _mm_set_pd(v1[0], v0[0]));
    for (arma::uword q = 1; q < width; ++q) {
      f = _mm_add_pd(f, _mm_mul_pd(_mm_set_pd(u1[q], u0[q]), _mm_set_pd(v1[q], v0[q])));
    }
    _mm_storeu_pd(&t.f[k], f);
  }
#endif
  for (; k < n_cells; ++k) {
    const double* u = small + width * t.small[k];
    const double* v = &t.values[width * t.large[k]];
    double f = u[0] + v[0];
    for (arma::uword q = 1; q < width; ++q) f += u[q] * v[q];
    t.f[k] = f;
  }
  if (in.shift.n_cols == 0) return;
  const arma::uword b = in.n_draws;
  const double* shift = in.shift.x + s + b * c0;
  for (arma::uword k = 0; k < n_cells; ++k) t.f[k] += shift[b * k];
}

// The log-likelihoods of draws s0 .. s0 + n_s - 1 for the tile's n_obs observations from
// a0, with each observation's largest value and total; one variance per column or one.
template <bool by_col>
void first_sweep(const FoldInputs& in, arma::uword a0, arma::uword n_obs, arma::uword c0,
                 arma::uword n_cells, arma::uword s0, arma::uword n_s, Tile& t) {
  std::fill_n(t.high.begin(), n_obs, -arma::datum::inf);
  std::fill_n(t.total.begin(), n_obs, 0.0);
  const double* y = in.y.memptr() + a0;
  for (arma::uword k = 0; k < n_s; ++k) {
    cell_means(in, s0 + k, c0, n_cells, t);
    const double* da = in.dens_a.colptr(s0 + k);
    const double* db = in.dens_b.colptr(s0 + k);
    double* ll = &t.ll[k * tile_obs];
    arma::uword a = 0;
#if defined(__SSE2__)
    // max_pd(x, high) is x > high ? x : high lane by lane, as in the scalar loop
    for (; a + 2 <= n_obs; a += 2) {
      const arma::uword* at = &t.at[a];
      const arma::uword* var = &t.var[a];
      const __m128d e = _mm_sub_pd(_mm_loadu_pd(y + a), _mm_set_pd(t.f[at[1]], t.f[at[0]]));
      const __m128d ca = by_col ? _mm_set_pd(da[var[1]], da[var[0]]) : _mm_set1_pd(da[0]);
      const __m128d cb = by_col ? _mm_set_pd(db[var[1]], db[var[0]]) : _mm_set1_pd(db[0]);
      const __m128d x = _mm_sub_pd(ca, _mm_mul_pd(_mm_mul_pd(cb, e), e));
      _mm_storeu_pd(ll + a, x);
      _mm_storeu_pd(&t.high[a], _mm_max_pd(x, _mm_loadu_pd(&t.high[a])));
      _mm_storeu_pd(&t.total[a], _mm_add_pd(_mm_loadu_pd(&t.total[a]), x));
    }
#endif
    for (; a < n_obs; ++a) {
      const double e = y[a] - t.f[t.at[a]];
      const double x = by_col ? da[t.var[a]] - db[t.var[a]] * e * e : da[0] - db[0] * e * e;
      ll[a] = x;
      t.high[a] = x > t.high[a] ? x : t.high[a];
      t.total[a] += x;
    }
  }
}

// The pass's exponentials and squares, merged into the running summaries of the tile.
void second_sweep(arma::uword a0, arma::uword n_obs, arma::uword n_s, Tile& t, Running& run) {
  const double m = static_cast<double>(n_s);
  for (arma::uword a = 0; a < n_obs; ++a) {
    t.mean[a] = t.total[a] / m;
    t.top[a] = std::max(run.top[a0 + a], t.high[a]);
  }
  std::fill_n(t.sum.begin(), n_obs, 0.0);
  std::fill_n(t.squares.begin(), n_obs, 0.0);
  for (arma::uword k = 0; k < n_s; ++k) {
    exp_lanes::add_exp_and_square(&t.ll[k * tile_obs], t.top.data(), t.mean.data(),
                                  t.sum.data(), t.squares.data(), n_obs);
  }
  const double n = run.n + m;
  for (arma::uword a = 0; a < n_obs; ++a) {
    const arma::uword b = a0 + a;
    run.sum[b] = run.sum[b] * std::exp(run.top[b] - t.top[a]) + t.sum[a];
    run.top[b] = t.top[a];
    const double shift = t.mean[a] - run.mean[b];
    run.mean[b] += shift * m / n;
    run.squares[b] += t.squares[a] + shift * shift * run.n * m / n;
  }
}

// The tile's cells, their levels, and each observation's cell and variance.
void set_tile(const FoldInputs& in, arma::uword a0, arma::uword n_obs, arma::uword c0,
              arma::uword n_cells, Tile& t) {
  for (arma::uword l : t.levels) t.slot[l] = no_slot;
  t.levels.clear();
  const arma::uword n_i = in.rows.n;
  for (arma::uword k = 0; k < n_cells; ++k) {
    const arma::uword i = in.cells[c0 + k] % n_i;
    const arma::uword j = in.cells[c0 + k] / n_i;
    const arma::uword level = in.rows_small ? j : i;
    if (t.slot[level] == no_slot) {
      t.slot[level] = t.levels.size();
      t.levels.push_back(level);
    }
    t.small[k] = in.rows_small ? i : j;
    t.large[k] = t.slot[level];
  }
  for (arma::uword a = 0; a < n_obs; ++a) {
    t.at[a] = in.obs_cell[a0 + a] - c0;
    t.var[a] = in.cells[in.obs_cell[a0 + a]] / n_i;
  }
}

// Every draw of the block over the observations a0 .. a0 + n_obs - 1; `run` counts the
// draws before the block.
void fold_tile(const FoldInputs& in, arma::uword a0, arma::uword n_obs, Tile& t,
               Running run) {
  const arma::uword c0 = in.obs_cell[a0];
  const arma::uword n_cells = in.obs_cell[a0 + n_obs - 1] - c0 + 1;
  set_tile(in, a0, n_obs, c0, n_cells, t);
  const bool by_col = in.dens_a.n_rows > 1;
  for (arma::uword s0 = 0; s0 < in.n_draws; s0 += pass_draws) {
    const arma::uword n_s = std::min(pass_draws, in.n_draws - s0);
    if (by_col) {
      first_sweep<true>(in, a0, n_obs, c0, n_cells, s0, n_s, t);
    } else {
      first_sweep<false>(in, a0, n_obs, c0, n_cells, s0, n_s, t);
    }
    second_sweep(a0, n_obs, n_s, t, run);
    run.n += static_cast<double>(n_s);
  }
}

// A double matrix of `draws` with one row per draw, read where the host holds it (the
// list keeps it alive for the call).
DrawColumns host_draws(const Rcpp::List& draws, const char* key, arma::uword n_draws) {
  SEXP x = draws[key];
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x) ||
      static_cast<arma::uword>(Rf_nrows(x)) != n_draws) {
    Rcpp::stop("`%s` must be a double matrix with one row per draw (%u)", key,
               static_cast<unsigned>(n_draws));
  }
  return DrawColumns{REAL(x), static_cast<arma::uword>(Rf_ncols(x))};
}

void check_widths(const FoldInputs& in, arma::uword n_var) {
  const arma::uword n_i = in.rows.n;
  const arma::uword n_j = in.cols.n;
  if (n_i == 0 || n_j == 0 || in.rows.terms.n_cols != n_i * in.n_q ||
      in.cols.terms.n_cols != n_j * in.n_q) {
    Rcpp::stop("`row_terms` and `col_terms` must have I x Q and J x Q columns, with Q the "
               "columns of `sizes`");
  }
  if (n_var != 1 && n_var != n_j) Rcpp::stop("`variance` must have 1 or J columns");
  if (in.shift.n_cols != 0 && in.shift.n_cols != in.cells.n_elem) {
    Rcpp::stop("`cell_shift` must have no columns or one per observed cell");
  }
  if (in.cells.n_elem > 0 && in.cells.max() >= n_i * n_j) {
    Rcpp::stop("`cells` must be cell indices below I x J");
  }
}

void check_observations(const FoldInputs& in, const arma::mat& summaries, double n_before) {
  const arma::uword n_obs = in.y.n_elem;
  if (in.obs_cell.n_elem != n_obs || summaries.n_rows != n_obs || summaries.n_cols != 4) {
    Rcpp::stop("`y`, `obs_cell` and the rows of `summaries` ([L, 4]) must match");
  }
  // every cell has an observation, so that a tile of observations spans as many cells
  bool ordered = n_obs == 0 ? in.cells.n_elem == 0
                            : in.obs_cell[0] == 0 && in.obs_cell[n_obs - 1] + 1 == in.cells.n_elem;
  for (arma::uword a = 1; a < n_obs; ++a) {
    ordered = ordered && in.obs_cell[a] >= in.obs_cell[a - 1] &&
              in.obs_cell[a] - in.obs_cell[a - 1] <= 1;
  }
  if (!ordered) Rcpp::stop("`obs_cell` must run through the positions of `cells` in order");
  if (!(n_before >= 0.0)) Rcpp::stop("`n_before` must be a count");
}

// The normal log-density -0.5 log(2 pi v) - 0.5 e^2 / v as a - b e^2, a and b formed once
// per draw and variance; and the smaller side's values, draw by draw.
void prepare(const arma::mat& variance, FoldInputs& in) {
  in.dens_a.set_size(variance.n_cols, variance.n_rows);
  in.dens_b.set_size(variance.n_cols, variance.n_rows);
  for (arma::uword s = 0; s < variance.n_rows; ++s) {
    for (arma::uword j = 0; j < variance.n_cols; ++j) {
      const double v = variance(s, j);
      in.dens_a(j, s) = -0.5 * std::log(two_pi * v);
      in.dens_b(j, s) = 0.5 / v;
    }
  }
  in.rows_small = in.rows.n < in.cols.n;
  const Side& side = small_side(in);
  const std::vector<arma::uword> every = arma::conv_to<std::vector<arma::uword>>::from(
      arma::regspace<arma::uvec>(0, side.n - 1));
  in.small.set_size((in.n_q + 1) * side.n, in.n_draws);
  for (arma::uword s = 0; s < in.n_draws; ++s) {
    level_values(in, side, s, every.data(), side.n, in.small.colptr(s));
  }
}

}  // namespace

Rcpp::List kor_loglik_fold_cpp(Rcpp::List draws, const arma::uvec& cells, const arma::vec& y,
                               const arma::uvec& obs_cell, const arma::mat& summaries,
                               double n_before) {
  const arma::mat variance = Rcpp::as<arma::mat>(draws["variance"]);
  const arma::uword n_s = variance.n_rows;
  const DrawColumns sizes = host_draws(draws, "sizes", n_s);
  const DrawColumns row_add = host_draws(draws, "row_add", n_s);
  const DrawColumns col_add = host_draws(draws, "col_add", n_s);
  FoldInputs in{n_s,
                sizes.n_cols,
                Side{row_add, host_draws(draws, "row_terms", n_s), row_add.n_cols, true},
                Side{col_add, host_draws(draws, "col_terms", n_s), col_add.n_cols, false},
                sizes,
                host_draws(draws, "cell_shift", n_s),
                cells, y, obs_cell, arma::mat(), arma::mat(), false, arma::mat()};
  check_widths(in, variance.n_cols);
  check_observations(in, summaries, n_before);
  prepare(variance, in);
  arma::mat out = summaries;
  Running run{out.colptr(0), out.colptr(1), out.colptr(2), out.colptr(3), n_before};
  Tile tile(large_side(in).n, in.n_q);
  for (arma::uword a0 = 0; a0 < y.n_elem; a0 += tile_obs) {
    fold_tile(in, a0, std::min(tile_obs, y.n_elem - a0), tile, run);
  }
  return Rcpp::List::create(Rcpp::Named("summaries") = out);
}
