// The main effects of the observed-data sampler: (mu, tau, delta) as one Gaussian block.
//
// Drawing them as separate blocks mixes badly on sparse trials (the effects of a genotype
// seen in few environments trade off against those environments' effects), so the block
// is drawn jointly, in O(I J^2 + J^3): tau is integrated out to give the law of
// x = (mu, theta_delta) (J dimensions, delta = C_J' theta_delta), x is drawn, then
// tau | x.
//
// Given x, tau has the diagonal precision D = diag(sum_j w_ij + 1 / tau_var) restricted to
// the sum-to-zero plane (its prior, N(C_I' m_tau, tau_var) on the plane's coordinates, is
// the unconstrained isotropic normal restricted to the plane). A Gaussian restricted to a
// hyperplane is the unconstrained one conditioned on it, so tau is drawn from the diagonal
// law and conditioned on 1' tau = 0 by the kriging correction
// x - D^-1 1 (1' x) / (1' D^-1 1) (Rue and Held 2005, section 2.3.3). The same rank-one
// correction gives the covariance on the plane, G = D^-1 - D^-1 1 1' D^-1 / (1' D^-1 1),
// and with it the Schur complement that integrating tau out leaves in the law of x.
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

// The precision and linear term of u = (mu, delta_1 ... delta_J) from the plots alone,
// given tau = 0: the weighted least-squares normal equations of the two-way table.
struct AmbientLaw {
  arma::mat prec;  // (J + 1) x (J + 1)
  arma::vec lin;
};

AmbientLaw ambient_law(const arma::mat& w, const arma::mat& wr) {
  const arma::uword n_col = w.n_cols;
  AmbientLaw law;
  const arma::rowvec w_col = arma::sum(w, 0);
  const arma::rowvec b_col = arma::sum(wr, 0);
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

// The row effects' side of the block: D^-1, the linear term of tau, and N = [w 1, w], the
// coupling of tau with u (tau' N u is the cross term of the likelihood).
struct RowSide {
  arma::vec d_inv;
  arma::vec lin;
  arma::mat coupling;  // I x (J + 1)
  double total = 0.0;  // 1' D^-1 1
};

RowSide row_side(const AmmiData& data, const ObservedTables& tab, const arma::mat& w,
                 const arma::mat& wr) {
  const AmmiPriors& p = data.prior;
  RowSide s;
  const arma::vec w_row = arma::sum(w, 1);
  s.d_inv = 1.0 / (w_row + 1.0 / p.tau_var);
  s.total = arma::accu(s.d_inv);
  s.lin = arma::sum(wr, 1) + tab.tau_prior;
  s.coupling.set_size(data.n_row, data.n_col + 1);
  s.coupling.col(0) = w_row;
  s.coupling.cols(1, data.n_col) = w;
  return s;
}

// N' D^-1 N from the observed cells alone (N is 0 elsewhere): O(sum_i n_i^2) for n_i
// cells seen in row i, against O(I J^2) for the dense product on sparse trials. The terms
// of each entry are added in the order of the rows, as the dense product adds them, so the
// two agree to the last bit.
arma::mat coupling_gram(const ObservedTables& tab, const RowSide& s, const arma::mat& scaled) {
  const arma::mat& n = s.coupling;
  arma::mat out(n.n_cols, n.n_cols, arma::fill::zeros);
  std::vector<arma::uword> cols;
  for (arma::uword i = 0; i < n.n_rows; ++i) {
    cols.assign(1, 0);
    for (arma::uword c = tab.seen_start[i]; c < tab.seen_start[i + 1]; ++c) {
      cols.push_back(tab.seen_cols[c] + 1);
    }
    for (arma::uword b : cols) {
      const double sb = scaled(i, b);
      for (arma::uword a : cols) out(a, b) += n(i, a) * sb;
    }
  }
  return out;
}

// Integrates tau out: prec -= N' G N, lin -= N' G b, with G the kriged covariance.
void integrate_rows(const ObservedTables& tab, const RowSide& s, AmbientLaw& law) {
  const arma::mat scaled = s.coupling.each_col() % s.d_inv;  // D^-1 N
  const arma::rowvec ones_side = arma::sum(scaled, 0);        // 1' D^-1 N
  law.prec -= coupling_gram(tab, s, scaled) - ones_side.t() * ones_side / s.total;
  const arma::vec db = s.d_inv % s.lin;
  law.lin -= scaled.t() * s.lin - ones_side.t() * (arma::accu(db) / s.total);
}

// x = (mu, theta_delta) from the ambient law mapped by u = T x, with the priors; n_col
// normals. Writes mu and delta.
void draw_mu_delta(const AmmiData& data, const AmbientLaw& law, AmmiState& state) {
  const AmmiPriors& p = data.prior;
  const arma::uword n_col = data.n_col;
  arma::mat t(n_col + 1, n_col, arma::fill::zeros);
  t(0, 0) = 1.0;
  if (n_col > 1) t.submat(1, 1, n_col, n_col - 1) = data.c_col.t();
  arma::mat prec = t.t() * law.prec * t;
  arma::vec lin = t.t() * law.lin;
  prec(0, 0) += 1.0 / p.mu_var;
  lin(0) += p.mu_mean / p.mu_var;
  for (arma::uword k = 1; k < n_col; ++k) {
    prec(k, k) += 1.0 / p.delta_var;
    lin(k) += p.m_delta(k - 1) / p.delta_var;
  }
  const arma::mat upper = arma::chol(arma::symmatu(prec));
  const arma::vec mean =
      arma::solve(arma::trimatu(upper), arma::solve(arma::trimatl(upper.t()), lin));
  arma::vec z(n_col);
  for (arma::uword k = 0; k < n_col; ++k) z(k) = ::norm_rand();
  const arma::vec x = mean + arma::solve(arma::trimatu(upper), z);
  state.mu = x(0);
  state.delta = data.c_col.t() * x.tail(n_col - 1);
}

// tau | mu, delta.
void draw_tau(const RowSide& s, AmmiState& state) {
  arma::vec u(s.coupling.n_cols);
  u(0) = state.mu;
  u.tail(u.n_elem - 1) = state.delta;
  draw_kriged_tau(s.d_inv, s.total, s.lin - s.coupling * u, state.tau);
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
  AmbientLaw law = ambient_law(w, wr);
  if (data.hold_tau) {
    draw_mu_delta(data, law, state);
    return;
  }
  const RowSide rows = row_side(data, tab, w, wr);
  integrate_rows(tab, rows, law);
  draw_mu_delta(data, law, state);
  draw_tau(rows, state);
}
