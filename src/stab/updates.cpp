// One Gibbs iteration of the stability model
//   y = mu + g_i + (1 + b_i) h_j + d_ij + e,  d_ij ~ N(0, sd2), e ~ N(0, sigma2).
// The location parameters are drawn with d integrated out, so an observed cell mean has
// variance sigma2 / n + sd2 (Finlay and Wilkinson 1963; Eberhart and Russell 1966;
// Shukla 1972 for the per-genotype deviation variances).
#include "stab/stab_steps.h"

#include <cmath>

arma::vec draw_sum_zero_effects(const arma::mat& h, const arma::vec& w, const arma::vec& t,
                                double v) {
  const arma::uword m = h.n_rows;
  if (m == 0) return arma::vec(h.n_cols, arma::fill::zeros);
  arma::mat prec = h * arma::diagmat(w) * h.t();
  prec.diag() += 1.0 / v;
  const arma::vec u = h * t;
  const arma::mat upper = arma::chol(prec);
  const arma::vec mean =
      arma::solve(arma::trimatu(upper), arma::solve(arma::trimatl(upper.t()), u));
  arma::vec z(m);
  for (arma::uword k = 0; k < m; ++k) z(k) = norm_rand();
  const arma::vec theta = mean + arma::solve(arma::trimatu(upper), z);
  return h.t() * theta;
}

namespace {

// Precision of each observed cell mean with d integrated out; 0 for an empty cell.
arma::mat cell_weights(const StabData& data, const StabState& state) {
  arma::mat w(data.n_row, data.n_col, arma::fill::zeros);
  for (arma::uword j = 0; j < data.n_col; ++j) {
    for (arma::uword i = 0; i < data.n_row; ++i) {
      if (!data.observed(i, j)) continue;
      const double sd2 = state.sd2(data.shared_deviance() ? 0 : i);
      w(i, j) = 1.0 / (state.sigma2 / data.cell_n(i, j) + sd2);
    }
  }
  return w;
}

void draw_mu(const StabData& data, const arma::mat& w, const arma::vec& slope,
             StabState& state) {
  // g enters as an explicit I x J matrix so that a starting g of the wrong length is
  // reported as a size mismatch of the subtraction, like wrong h or b.
  const arma::mat resid =
      data.cell_mean - state.g * arma::ones<arma::rowvec>(data.n_col) - slope * state.h.t();
  const double prec = arma::accu(w) + 1.0 / data.prior.mu_var;
  const double mean = arma::accu(w % resid) / prec;
  state.mu = mean + norm_rand() / std::sqrt(prec);
}

void draw_g(const StabData& data, const arma::mat& w, const arma::vec& slope,
            StabState& state) {
  const arma::mat resid = data.cell_mean - state.mu - slope * state.h.t();
  state.g = draw_sum_zero_effects(data.h_row, arma::sum(w, 1), arma::sum(w % resid, 1),
                                  data.prior.g_var);
}

void draw_h(const StabData& data, const arma::mat& w, const arma::vec& slope,
            StabState& state) {
  arma::mat resid = data.cell_mean - state.mu;
  resid.each_col() -= state.g;
  arma::mat ws = w;
  ws.each_col() %= slope;
  const arma::vec prec = arma::sum(ws.each_col() % slope, 0).t();
  const arma::vec lin = arma::sum(ws % resid, 0).t();
  state.h = draw_sum_zero_effects(data.h_col, prec, lin, data.prior.h_var);
}

void draw_b(const StabData& data, const arma::mat& w, StabState& state) {
  arma::mat resid = data.cell_mean - state.mu;
  resid.each_col() -= state.g;
  resid.each_row() -= state.h.t();
  arma::mat wh = w;
  wh.each_row() %= state.h.t();
  const arma::vec prec = arma::sum(wh.each_row() % state.h.t(), 1);
  const arma::vec lin = arma::sum(wh % resid, 1);
  state.b = draw_sum_zero_effects(data.h_row, prec, lin, data.prior.b_var);
}

// Cell deviations given everything else, columns outer: one normal per cell, from the
// posterior for an observed cell and from the prior for an empty one.
void draw_d(const StabData& data, const arma::vec& slope, StabState& state) {
  arma::mat model_mean = slope * state.h.t();
  model_mean.each_col() += state.g;
  model_mean += state.mu;
  for (arma::uword j = 0; j < data.n_col; ++j) {
    for (arma::uword i = 0; i < data.n_row; ++i) {
      const double sd2 = state.sd2(data.shared_deviance() ? 0 : i);
      const double z = norm_rand();
      if (data.observed(i, j)) {
        const double a = data.cell_n(i, j) / state.sigma2;
        const double p = a + 1.0 / sd2;
        state.d(i, j) = a * (data.cell_mean(i, j) - model_mean(i, j)) / p + z / std::sqrt(p);
      } else {
        state.d(i, j) = z * std::sqrt(sd2);
      }
    }
  }
  state.fitted = model_mean + state.d;
}

void draw_sigma2(const StabData& data, StabState& state) {
  double sse = data.pooled_within_ss;
  for (arma::uword j = 0; j < data.n_col; ++j) {
    for (arma::uword i = 0; i < data.n_row; ++i) {
      if (!data.observed(i, j)) continue;
      const double e = data.cell_mean(i, j) - state.fitted(i, j);
      sse += data.cell_n(i, j) * e * e;
    }
  }
  state.sigma2 = (sse + data.prior.nu * data.prior.s2) / R::rchisq(data.n_total + data.prior.nu);
}

void draw_sd2(const StabData& data, StabState& state) {
  const double scale = data.prior.nu_d * data.prior.s2_d;
  if (data.shared_deviance()) {
    const double df = data.prior.nu_d + static_cast<double>(data.n_row * data.n_col);
    state.sd2(0) = (scale + arma::accu(arma::square(state.d))) / R::rchisq(df);
    return;
  }
  const arma::vec ss = arma::sum(arma::square(state.d), 1);
  const double df = data.prior.nu_d + static_cast<double>(data.n_col);
  for (arma::uword i = 0; i < data.n_row; ++i) state.sd2(i) = (scale + ss(i)) / R::rchisq(df);
}

}  // namespace

void stab_iteration(const StabData& data, StabState& state) {
  const arma::mat w = cell_weights(data, state);
  arma::vec slope = 1.0 + state.b;
  draw_mu(data, w, slope, state);
  draw_g(data, w, slope, state);
  draw_h(data, w, slope, state);
  if (data.slopes_drawn()) {
    draw_b(data, w, state);
    slope = 1.0 + state.b;
  }
  draw_d(data, slope, state);
  draw_sigma2(data, state);
  draw_sd2(data, state);
}
