// The main effects of the observed-data sampler: (mu, tau, delta) as one Gaussian block.
//
// Drawing them as separate blocks mixes badly on sparse trials (the effects of a genotype
// seen in few environments trade off against those environments' effects), so the block
// is drawn jointly. The precision of (tau, delta) given mu has diagonal tau-tau and
// delta-delta blocks coupled by the weights w_ij, so the larger side is integrated out
// (its block is diagonal) and the smaller side is drawn jointly with mu from a dense law,
// then the larger side given them: O(n_small^2 n_large + n_small^3) per iteration, linear
// in the larger side. For the GGE model tau is held and (mu, delta) alone is drawn.
//
// Every effect is constrained to sum to zero and its prior, N(C' m, v) on the plane's
// coordinates, is the unconstrained isotropic normal N(C' m, v I) restricted to the plane.
// A Gaussian restricted to a hyperplane is the unconstrained one conditioned on it, so
// each side is drawn from its unconstrained law and conditioned on its constraint by the
// kriging correction x - S a (a' x) / (a' S a), S the covariance (Rue and Held 2005,
// section 2.3.3). For the integrated side, with diagonal precision D, the same rank-one
// correction gives its covariance on the plane, G = D^-1 - D^-1 1 1' D^-1 / (1' D^-1 1),
// and with it the Schur complement that integrating it out leaves in the law of the other.
#include <cmath>
#include <vector>

#include "common/interrupt.h"
#include "observed/observed_types.h"

// Only the observed cells change: the others stay 0. With cell effects every step before
// their draw has them integrated out: a cell mean is then normal about the model mean with
// variance sigma2_j / n_ij + sigma2_r (a partially collapsed Gibbs sampler, van Dyk and
// Park 2008; cell_effects.cpp draws r_ij after the last of these steps).
void set_observed_weights(const AmmiData& data, const ObservedTables& tab,
                          const AmmiState& state, const ComponentState& comp,
                          ObservedWork& work) {
  if (tab.random.cell) {
    fill_seen(tab, work.weight, [&](arma::uword i, arma::uword j) {
      const double n = tab.count.at(i, j);
      return n / (state.sigma2(data.sigma2_by_col ? j : 0) + n * comp.sigma2_r);
    });
  } else {
    fill_seen(tab, work.weight, [&](arma::uword i, arma::uword j) {
      return tab.count.at(i, j) / state.sigma2(data.sigma2_by_col ? j : 0);
    });
  }
  if (tab.random.genotype) {
    work.tau_var = comp.sigma2_tau;
    work.tau_prior = tab.tau_centre / comp.sigma2_tau;
  } else {
    work.tau_var = data.prior.tau_var;
    work.tau_prior = tab.tau_prior;
  }
}

// The library's triangular solve without its condition estimate (a Cholesky factor that
// was formed is well enough conditioned): the same solution, at a fraction of the cost.
arma::vec solve_upper(const arma::mat& upper, const arma::vec& b) {
  return arma::solve(arma::trimatu(upper), b, arma::solve_opts::fast);
}
arma::vec solve_lower(const arma::mat& lower, const arma::vec& b) {
  return arma::solve(arma::trimatl(lower), b, arma::solve_opts::fast);
}

void draw_kriged_tau(const arma::vec& d_inv, double total, const arma::vec& lin,
                     arma::vec& tau) {
  arma::vec x = d_inv % lin;
  for (arma::uword i = 0; i < x.n_elem; ++i) x(i) += std::sqrt(d_inv(i)) * ::norm_rand();
  tau = x - d_inv * (arma::accu(x) / total);
}

namespace {

// The table seen from one side: `w` and `r` (the weights and the residuals; the weighted
// residuals w_ij r_ij are formed cell by cell) have the dense side along their columns and
// the integrated side along their rows. Priors of each side: its variance and its linear
// term C' m / v in the effect's own coordinates. w and r refer to the iteration's tables,
// or to their transposes held in `flipped`. Only the observed cells are read: the others
// have weight 0, and each sum below adds the observed cells' terms in the order in which
// the dense product or sum adds every cell's (Armadillo's column sums alternate the rows
// between two running sums; BLAS's gemv adds in order), so the two agree to the last bit.
struct EffectSides {
  const SeenCells* seen = nullptr;       // the observed cells of each row of w
  const SeenCells* seen_cols = nullptr;  // and of each column
  const arma::mat* w = nullptr;
  const arma::mat* r = nullptr;
  arma::mat flipped_w;
  arma::mat flipped_r;
  double var_rows = 0.0;
  arma::vec prior_rows;
  double var_cols = 0.0;
  arma::vec prior_cols;
};

// sum(X, 0) of the table X whose observed cells are cell(i, j) and whose others are 0.
template <typename Cell>
arma::rowvec seen_col_sums(const SeenCells& by_col, arma::uword n_cols, Cell cell) {
  arma::rowvec out(n_cols);
  for (arma::uword j = 0; j < n_cols; ++j) {
    double acc[2] = {0.0, 0.0};
    for (arma::uword p = by_col.start[j]; p < by_col.start[j + 1]; ++p) {
      const arma::uword i = by_col.index[p];
      acc[i & 1] += cell(i, j);
    }
    out(j) = acc[0] + acc[1];
  }
  return out;
}

// The precision and linear term of u = (mu, c_1 ... c_n) (c the dense side's effects) from
// the plots alone, with the integrated side at zero: the weighted least-squares normal
// equations of the two-way table.
struct AmbientLaw {
  arma::mat prec;  // (n + 1) x (n + 1)
  arma::vec lin;
};

AmbientLaw ambient_law(const EffectSides& s) {
  const arma::mat& w = *s.w;
  const arma::mat& r = *s.r;
  const arma::uword n_col = w.n_cols;
  AmbientLaw law;
  const arma::rowvec w_col =
      seen_col_sums(*s.seen_cols, n_col, [&](arma::uword i, arma::uword j) { return w.at(i, j); });
  const arma::rowvec b_col = seen_col_sums(
      *s.seen_cols, n_col, [&](arma::uword i, arma::uword j) { return w.at(i, j) * r.at(i, j); });
  law.prec.zeros(n_col + 1, n_col + 1);
  law.prec(0, 0) = arma::accu(w_col);
  law.lin.set_size(n_col + 1);
  law.lin(0) = arma::accu(b_col);
  for (arma::uword j = 0; j < n_col; ++j) {
    law.prec(0, j + 1) = w_col(j);
    law.prec(j + 1, 0) = w_col(j);
    law.prec(j + 1, j + 1) = w_col(j);
    law.lin(j + 1) = b_col(j);
  }
  return law;
}

// The integrated side: D^-1, its linear term, and its coupling with u, N = [w 1, w] (r' N u
// is the cross term of the likelihood), read as N(i, 0) = w_row(i), N(i, j + 1) = w(i, j).
struct RowSide {
  arma::vec d_inv;
  arma::vec lin;
  arma::vec w_row;
  double total = 0.0;  // 1' D^-1 1
};

RowSide row_side(const EffectSides& e) {
  RowSide s;
  s.w_row = seen_row_sums(*e.seen, *e.w);
  s.d_inv = 1.0 / (s.w_row + 1.0 / e.var_rows);
  s.total = arma::accu(s.d_inv);
  s.lin = seen_row_sums(*e.seen, *e.w, *e.r) + e.prior_rows;
  return s;
}

// N' D^-1 N from the observed cells alone (N is 0 elsewhere): O(sum_i n_i^2) for n_i
// cells seen in row i, against O(I J^2) for the dense product on sparse trials. The terms
// of each entry are added in the order of the rows, as the dense product adds them.
arma::mat coupling_gram(const EffectSides& e, const RowSide& s) {
  const SeenCells& seen = *e.seen;
  const arma::mat& w = *e.w;
  arma::mat out(w.n_cols + 1, w.n_cols + 1, arma::fill::zeros);
  std::vector<arma::uword> cols;
  std::vector<double> n;
  for (arma::uword i = 0; i < w.n_rows; ++i) {
    cols.assign(1, 0);
    n.assign(1, s.w_row(i));
    for (arma::uword c = seen.start[i]; c < seen.start[i + 1]; ++c) {
      cols.push_back(seen.index[c] + 1);
      n.push_back(w.at(i, seen.index[c]));
    }
    for (arma::uword pb = 0; pb < cols.size(); ++pb) {
      const double sb = n[pb] * s.d_inv(i);  // (D^-1 N)(i, b)
      for (arma::uword pa = 0; pa < cols.size(); ++pa) out(cols[pa], cols[pb]) += n[pa] * sb;
    }
  }
  return out;
}

// Integrates the row side out: prec -= N' G N, lin -= N' G b, with G its kriged covariance.
// 1' D^-1 N and (D^-1 N)' b, column 0 over every row and the others over the observed
// cells, each added as sum() and gemv add the dense columns.
void integrate_rows(const EffectSides& e, const RowSide& s, AmbientLaw& law) {
  const arma::mat& w = *e.w;
  const arma::uword n = w.n_cols;
  const SeenCells& by_col = *e.seen_cols;
  const arma::rowvec cols_side = seen_col_sums(
      by_col, n, [&](arma::uword i, arma::uword j) { return w.at(i, j) * s.d_inv(i); });
  arma::rowvec ones_side(n + 1);
  arma::vec scaled_lin(n + 1);
  double acc[2] = {0.0, 0.0};
  double first = 0.0;
  for (arma::uword i = 0; i < w.n_rows; ++i) {
    const double scaled = s.w_row(i) * s.d_inv(i);
    acc[i & 1] += scaled;
    first += scaled * s.lin(i);
  }
  ones_side(0) = acc[0] + acc[1];
  scaled_lin(0) = first;
  for (arma::uword j = 0; j < n; ++j) {
    double t = 0.0;
    for (arma::uword p = by_col.start[j]; p < by_col.start[j + 1]; ++p) {
      const arma::uword i = by_col.index[p];
      t += (w.at(i, j) * s.d_inv(i)) * s.lin(i);
    }
    ones_side(j + 1) = cols_side(j);
    scaled_lin(j + 1) = t;
  }
  law.prec -= coupling_gram(e, s) - ones_side.t() * ones_side / s.total;
  const arma::vec db = s.d_inv % s.lin;
  law.lin -= scaled_lin - ones_side.t() * (arma::accu(db) / s.total);
}

// u = (mu, c) from the ambient law with the priors, conditioned on 1' c = 0; n + 1 normals.
arma::vec draw_mu_and_cols(const AmmiPriors& p, const EffectSides& e, AmbientLaw& law) {
  const arma::uword n = e.w->n_cols;
  law.prec(0, 0) += 1.0 / p.mu_var;
  law.lin(0) += p.mu_mean / p.mu_var;
  for (arma::uword j = 0; j < n; ++j) {
    law.prec(j + 1, j + 1) += 1.0 / e.var_cols;
    law.lin(j + 1) += e.prior_cols(j);
  }
  const arma::mat upper = arma::chol(arma::symmatu(law.prec));
  const arma::mat lower = upper.t();
  const arma::vec mean = solve_upper(upper, solve_lower(lower, law.lin));
  arma::vec z(n + 1);
  for (arma::uword k = 0; k <= n; ++k) z(k) = ::norm_rand();
  arma::vec u = mean + solve_upper(upper, z);
  if (n == 0) return u;
  arma::vec a(n + 1, arma::fill::ones);
  a(0) = 0.0;
  const arma::vec sa = solve_upper(upper, solve_lower(lower, a));  // S a
  u -= sa * (arma::dot(a, u) / arma::dot(a, sa));
  return u;
}

// The rows' effects given u: lin - N u, N u added as gemv adds it.
void draw_rows(const EffectSides& e, const RowSide& s, const arma::vec& u, arma::vec& rows) {
  const arma::mat& w = *e.w;
  const SeenCells& seen = *e.seen;
  arma::vec lin(w.n_rows);
  for (arma::uword i = 0; i < w.n_rows; ++i) {
    double t = u(0) * s.w_row(i);
    for (arma::uword p = seen.start[i]; p < seen.start[i + 1]; ++p) {
      const arma::uword j = seen.index[p];
      t += u(j + 1) * w.at(i, j);
    }
    lin(i) = s.lin(i) - t;
  }
  draw_kriged_tau(s.d_inv, s.total, lin, rows);
}

// The sides of the table for the current residuals: genotypes along the rows unless there
// are more environments than genotypes (then the table is seen transposed).
void set_effect_sides(const AmmiData& data, const ObservedTables& tab, const ObservedWork& work,
                      const arma::mat& r, bool transposed, EffectSides& e) {
  const AmmiPriors& p = data.prior;
  const arma::mat& w = work.weight;
  const double tau_var = work.tau_var;
  const arma::vec& tau_prior = work.tau_prior;
  e.seen = transposed ? &tab.seen_by_col : &tab.seen_by_row;
  e.seen_cols = transposed ? &tab.seen_by_row : &tab.seen_by_col;
  if (transposed) {
    e.flipped_w = w.t();
    e.flipped_r = r.t();
    e.w = &e.flipped_w;
    e.r = &e.flipped_r;
    e.var_rows = p.delta_var;
    e.prior_rows = tab.delta_prior;
    e.var_cols = tau_var;
    e.prior_cols = tau_prior;
  } else {
    e.w = &w;
    e.r = &r;
    e.var_rows = tau_var;
    e.prior_rows = tau_prior;
    e.var_cols = p.delta_var;
    e.prior_cols = tab.delta_prior;
  }
}

// r = cell mean - interaction (and - tau where it is held) in the observed cells.
void effect_resid_seen(const ObservedTables& tab, const AmmiState& state, bool hold_tau,
                       arma::mat& r) {
  fill_seen(tab, r, [&](arma::uword i, arma::uword j) {
    const double v = tab.mean.at(i, j) - seen_interaction(state, i, j);
    // A held tau (GGE) is part of every model mean.
    return hold_tau ? v - state.tau(i) : v;
  });
}

}  // namespace

void draw_observed_effects(const AmmiData& data, const ObservedTables& tab, AmmiState& state,
                           ObservedWork& work) {
  arma::mat& r = work.resid;
  effect_resid_seen(tab, state, data.hold_tau, r);
  if (data.hold_tau) {
    EffectSides e;
    set_effect_sides(data, tab, work, r, false, e);
    AmbientLaw law = ambient_law(e);
    const arma::vec u = draw_mu_and_cols(data.prior, e, law);
    state.mu = u(0);
    state.delta = u.tail(data.n_col);
    return;
  }
  const bool transposed = data.n_col > data.n_row;
  EffectSides e;
  set_effect_sides(data, tab, work, r, transposed, e);
  AmbientLaw law = ambient_law(e);
  const RowSide rows = row_side(e);
  integrate_rows(e, rows, law);
  const arma::vec u = draw_mu_and_cols(data.prior, e, law);
  state.mu = u(0);
  arma::vec& dense = transposed ? state.tau : state.delta;
  arma::vec& other = transposed ? state.delta : state.tau;
  dense = u.tail(u.n_elem - 1);
  draw_rows(e, rows, u, other);
}
