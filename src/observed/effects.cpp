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

void set_observed_weights(const AmmiData& data, const ObservedTables& tab,
                          const AmmiState& state, ObservedWork& work) {
  work.weight = tab.count;
  if (data.sigma2_by_col) {
    work.weight.each_row() /= state.sigma2.t();
  } else {
    work.weight /= state.sigma2(0);
  }
}

void draw_kriged_tau(const arma::vec& d_inv, double total, const arma::vec& lin,
                     arma::vec& tau) {
  arma::vec x = d_inv % lin;
  for (arma::uword i = 0; i < x.n_elem; ++i) x(i) += std::sqrt(d_inv(i)) * ::norm_rand();
  tau = x - d_inv * (arma::accu(x) / total);
}

void additive_resid_into(const ObservedTables& tab, const AmmiState& state, arma::mat& out) {
  out = tab.mean;
  out.each_col() -= state.tau;
  out.each_row() -= state.delta.t();
  out -= state.mu;
}

namespace {

// The table seen from one side: `w` and `wr` (the weights and the weighted residuals) have
// the dense side along their columns and the integrated side along their rows. Priors of
// each side: its variance and its linear term C' m / v in the effect's own coordinates.
// w and wr refer to the iteration's tables, or to their transposes held in `flipped`.
struct EffectSides {
  const SeenCells* seen = nullptr;  // the observed cells of each row of w
  const arma::mat* w = nullptr;
  const arma::mat* wr = nullptr;
  arma::mat flipped_w;
  arma::mat flipped_wr;
  double var_rows = 0.0;
  arma::vec prior_rows;
  double var_cols = 0.0;
  arma::vec prior_cols;
};

// The precision and linear term of u = (mu, c_1 ... c_n) (c the dense side's effects) from
// the plots alone, with the integrated side at zero: the weighted least-squares normal
// equations of the two-way table.
struct AmbientLaw {
  arma::mat prec;  // (n + 1) x (n + 1)
  arma::vec lin;
};

AmbientLaw ambient_law(const EffectSides& s) {
  const arma::uword n_col = s.w->n_cols;
  AmbientLaw law;
  const arma::rowvec w_col = arma::sum(*s.w, 0);
  const arma::rowvec b_col = arma::sum(*s.wr, 0);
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

// The integrated side: D^-1, its linear term, and N = [w 1, w], its coupling with u
// (r' N u is the cross term of the likelihood).
struct RowSide {
  arma::vec d_inv;
  arma::vec lin;
  arma::mat coupling;  // n_rows x (n_cols + 1)
  double total = 0.0;  // 1' D^-1 1
};

RowSide row_side(const EffectSides& e) {
  RowSide s;
  const arma::mat& w = *e.w;
  const arma::vec w_row = seen_row_sums(*e.seen, w);
  s.d_inv = 1.0 / (w_row + 1.0 / e.var_rows);
  s.total = arma::accu(s.d_inv);
  s.lin = seen_row_sums(*e.seen, *e.wr) + e.prior_rows;
  s.coupling.set_size(w.n_rows, w.n_cols + 1);
  s.coupling.col(0) = w_row;
  s.coupling.cols(1, w.n_cols) = w;
  return s;
}

// N' D^-1 N from the observed cells alone (N is 0 elsewhere): O(sum_i n_i^2) for n_i
// cells seen in row i, against O(I J^2) for the dense product on sparse trials. The terms
// of each entry are added in the order of the rows, as the dense product adds them, so the
// two agree to the last bit.
arma::mat coupling_gram(const SeenCells& seen, const RowSide& s, const arma::mat& scaled) {
  const arma::mat& n = s.coupling;
  arma::mat out(n.n_cols, n.n_cols, arma::fill::zeros);
  std::vector<arma::uword> cols;
  for (arma::uword i = 0; i < n.n_rows; ++i) {
    cols.assign(1, 0);
    for (arma::uword c = seen.start[i]; c < seen.start[i + 1]; ++c) {
      cols.push_back(seen.index[c] + 1);
    }
    for (arma::uword b : cols) {
      const double sb = scaled(i, b);
      for (arma::uword a : cols) out(a, b) += n(i, a) * sb;
    }
  }
  return out;
}

// Integrates the row side out: prec -= N' G N, lin -= N' G b, with G its kriged covariance.
void integrate_rows(const SeenCells& seen, const RowSide& s, AmbientLaw& law) {
  const arma::mat scaled = s.coupling.each_col() % s.d_inv;  // D^-1 N
  const arma::rowvec ones_side = arma::sum(scaled, 0);        // 1' D^-1 N
  law.prec -= coupling_gram(seen, s, scaled) - ones_side.t() * ones_side / s.total;
  const arma::vec db = s.d_inv % s.lin;
  law.lin -= scaled.t() * s.lin - ones_side.t() * (arma::accu(db) / s.total);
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
  const arma::vec mean = arma::solve(arma::trimatu(upper), arma::solve(arma::trimatl(lower), law.lin));
  arma::vec z(n + 1);
  for (arma::uword k = 0; k <= n; ++k) z(k) = ::norm_rand();
  arma::vec u = mean + arma::solve(arma::trimatu(upper), z);
  if (n == 0) return u;
  arma::vec a(n + 1, arma::fill::ones);
  a(0) = 0.0;
  const arma::vec sa = arma::solve(arma::trimatu(upper), arma::solve(arma::trimatl(lower), a));  // S a
  u -= sa * (arma::dot(a, u) / arma::dot(a, sa));
  return u;
}

// The rows' effects given u.
void draw_rows(const RowSide& s, const arma::vec& u, arma::vec& rows) {
  draw_kriged_tau(s.d_inv, s.total, s.lin - s.coupling * u, rows);
}

// The sides of the table for the current residuals: genotypes along the rows unless there
// are more environments than genotypes (then the table is seen transposed).
void set_effect_sides(const AmmiData& data, const ObservedTables& tab, const arma::mat& w,
                      const arma::mat& wr, bool transposed, EffectSides& e) {
  const AmmiPriors& p = data.prior;
  e.seen = transposed ? &tab.seen_by_col : &tab.seen_by_row;
  if (transposed) {
    e.flipped_w = w.t();
    e.flipped_wr = wr.t();
    e.w = &e.flipped_w;
    e.wr = &e.flipped_wr;
    e.var_rows = p.delta_var;
    e.prior_rows = tab.delta_prior;
    e.var_cols = p.tau_var;
    e.prior_cols = tab.tau_prior;
  } else {
    e.w = &w;
    e.wr = &wr;
    e.var_rows = p.tau_var;
    e.prior_rows = tab.tau_prior;
    e.var_cols = p.delta_var;
    e.prior_cols = tab.delta_prior;
  }
}

}  // namespace

void draw_observed_effects(const AmmiData& data, const ObservedTables& tab, AmmiState& state,
                           ObservedWork& work) {
  const arma::mat& w = work.weight;
  arma::mat& r = work.resid;
  r = tab.mean - interaction(state);
  // A held tau (GGE) is part of every model mean.
  if (data.hold_tau) r.each_col() -= state.tau;
  const arma::mat wr = w % r;
  if (data.hold_tau) {
    EffectSides e;
    set_effect_sides(data, tab, w, wr, false, e);
    AmbientLaw law = ambient_law(e);
    const arma::vec u = draw_mu_and_cols(data.prior, e, law);
    state.mu = u(0);
    state.delta = u.tail(data.n_col);
    return;
  }
  const bool transposed = data.n_col > data.n_row;
  EffectSides e;
  set_effect_sides(data, tab, w, wr, transposed, e);
  AmbientLaw law = ambient_law(e);
  const RowSide rows = row_side(e);
  integrate_rows(*e.seen, rows, law);
  const arma::vec u = draw_mu_and_cols(data.prior, e, law);
  state.mu = u(0);
  arma::vec& dense = transposed ? state.tau : state.delta;
  arma::vec& other = transposed ? state.delta : state.tau;
  dense = u.tail(u.n_elem - 1);
  draw_rows(rows, u, other);
}
