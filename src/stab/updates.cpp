// One Gibbs iteration of the stability model
//   y = mu + g_i + (1 + b_i) h_j + d_ij + e,  d_ij ~ N(0, sd2), e ~ N(0, sigma2).
// The location parameters are drawn with d integrated out, so an observed cell mean has
// variance sigma2 / n + sd2 (Finlay and Wilkinson 1963; Eberhart and Russell 1966;
// Shukla 1972 for the per-genotype deviation variances). Each step is one pass over the
// table that forms every sum depending on the values already drawn.
#include "stab/stab_steps.h"

#include <cmath>

#include "common/sum_zero_draw.h"

namespace {

// The cell weights of the iteration (from the sigma2 and sd2 left by the previous one) and
// the mu draw, whose sums need nothing else.
void draw_mu(const StabData& data, StabState& state, StabWork& work) {
  arma::mat& w = work.weight;
  w.set_size(data.n_row, data.n_col);
  work.slope = 1.0 + state.b;
  const arma::vec& slope = work.slope;
  double sum_w = 0.0;
  double sum_wr = 0.0;
  for (arma::uword j = 0; j < data.n_col; ++j) {
    const double hj = state.h(j);
    for (arma::uword i = 0; i < data.n_row; ++i) {
      double wij = 0.0;
      if (data.observed.at(i, j)) {
        wij = 1.0 / (state.sigma2 / data.cell_n.at(i, j) + state.sd2(data.deviation_of(i)));
      }
      w.at(i, j) = wij;
      sum_w += wij;
      sum_wr += wij * (data.cell_mean.at(i, j) - state.g[i] - slope[i] * hj);
    }
  }
  const double prec_mu = sum_w + 1.0 / data.prior.mu_var;
  state.mu = sum_wr / prec_mu + ::norm_rand() / std::sqrt(prec_mu);
}

void draw_g(const StabData& data, StabState& state, StabWork& work) {
  work.row_w.zeros(data.n_row);
  work.row_t.zeros(data.n_row);
  for (arma::uword j = 0; j < data.n_col; ++j) {
    const double hj = state.h(j);
    for (arma::uword i = 0; i < data.n_row; ++i) {
      const double wij = work.weight.at(i, j);
      work.row_w[i] += wij;
      work.row_t[i] += wij * (data.cell_mean.at(i, j) - state.mu - work.slope[i] * hj);
    }
  }
  state.g = draw_sum_zero_effects(data.h_row, work.row_w, work.row_t, data.prior.g_var);
}

void draw_h(const StabData& data, StabState& state, StabWork& work) {
  work.col_w.set_size(data.n_col);
  work.col_t.set_size(data.n_col);
  for (arma::uword j = 0; j < data.n_col; ++j) {
    double pw = 0.0;
    double pt = 0.0;
    for (arma::uword i = 0; i < data.n_row; ++i) {
      const double ws = work.weight.at(i, j) * work.slope[i];
      pw += ws * work.slope[i];
      pt += ws * (data.cell_mean.at(i, j) - state.mu - state.g[i]);
    }
    work.col_w(j) = pw;
    work.col_t(j) = pt;
  }
  state.h = draw_sum_zero_effects(data.h_col, work.col_w, work.col_t, data.prior.h_var);
}

void draw_b(const StabData& data, StabState& state, StabWork& work) {
  work.row_w.zeros();
  work.row_t.zeros();
  for (arma::uword j = 0; j < data.n_col; ++j) {
    const double hj = state.h(j);
    for (arma::uword i = 0; i < data.n_row; ++i) {
      const double wh = work.weight.at(i, j) * hj;
      work.row_w[i] += wh * hj;
      work.row_t[i] += wh * (data.cell_mean.at(i, j) - state.mu - state.g[i] - hj);
    }
  }
  state.b = draw_sum_zero_effects(data.h_row, work.row_w, work.row_t, data.prior.b_var);
  work.slope = 1.0 + state.b;
}

// d given everything else (one normal per cell, columns outer; from the prior for an empty
// cell), with the fitted values and the sums of squares of both variance draws: the
// residual one in work.sse, the per-row sums of d^2 in work.row_w.
void draw_d(const StabData& data, StabState& state, StabWork& work) {
  state.fitted.set_size(data.n_row, data.n_col);
  double sse = data.pooled_within_ss;
  arma::vec& dss = work.row_w;
  dss.zeros();
  for (arma::uword j = 0; j < data.n_col; ++j) {
    const double hj = state.h(j);
    for (arma::uword i = 0; i < data.n_row; ++i) {
      const double model_mean = work.slope[i] * hj + state.g[i] + state.mu;
      const double sd2 = state.sd2(data.deviation_of(i));
      const double z = ::norm_rand();
      double dij;
      if (data.observed.at(i, j)) {
        const double a = data.cell_n.at(i, j) / state.sigma2;
        const double p = a + 1.0 / sd2;
        dij = a * (data.cell_mean.at(i, j) - model_mean) / p + z / std::sqrt(p);
      } else {
        dij = z * std::sqrt(sd2);
      }
      state.d.at(i, j) = dij;
      const double f = model_mean + dij;
      state.fitted.at(i, j) = f;
      if (data.observed.at(i, j)) {
        const double e = data.cell_mean.at(i, j) - f;
        sse += data.cell_n.at(i, j) * e * e;
      }
      dss[i] += dij * dij;
    }
  }
  work.sse = sse;
}

void draw_variances(const StabData& data, StabState& state, const StabWork& work) {
  const StabPriors& pr = data.prior;
  state.sigma2 = (work.sse + pr.nu * pr.s2) / R::rchisq(data.n_total + pr.nu);
  const double scale = pr.nu_d * pr.s2_d;
  const arma::vec& dss = work.row_w;
  if (data.model.shared_deviation) {
    const double df = pr.nu_d + static_cast<double>(data.n_row * data.n_col);
    state.sd2(0) = (scale + arma::accu(dss)) / R::rchisq(df);
    return;
  }
  const double df = pr.nu_d + static_cast<double>(data.n_col);
  for (arma::uword i = 0; i < data.n_row; ++i) state.sd2(i) = (scale + dss[i]) / R::rchisq(df);
}

}  // namespace

void stab_iteration(const StabData& data, StabState& state, StabWork& work) {
  draw_mu(data, state, work);
  draw_g(data, state, work);
  draw_h(data, state, work);
  if (data.model.slopes_drawn) draw_b(data, state, work);
  draw_d(data, state, work);
  draw_variances(data, state, work);
}
