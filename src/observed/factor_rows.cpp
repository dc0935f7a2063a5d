// Row moves of the interaction's factors: one genotype (or environment) at a time, its
// scores on all terms, their sizes and its main effect move together, given the span of
// the other side's scores.
//
// On sparse trials the term-by-term draws leave three directions slow. A genotype tested in
// one or two environments can take a large score only if the unit-norm column shrinks on
// every other genotype, which the well-tested ones forbid unless lambda grows with it; its
// main effect and its scores trade off across terms; and an environment effect trades off
// against the interaction whenever the genotypes seen there have scores that do not average
// to zero. Each is a straight line in the unscaled factor A = alpha diag(lambda) with the
// effects, so the move draws there (parameter expansion, Liu and Wu 1999; the unit-score and
// unscaled parametrisations interwoven, Yu and Meng 2011).
//
// Given V = span(gamma), write the interaction as A gamma_0' with gamma_0 = the current
// gamma and A free (centred when alpha is). The prior of (lambda, alpha, gamma) is
// p(lambda) d lambda d alpha d gamma with Haar measures, and d gamma = dV dR for gamma =
// gamma_0 R; the singular value decomposition A = alpha diag(s) R' has the Jacobian
// dA = prod_k s_k^(n - Q) prod_{k<l} (s_k^2 - s_l^2) ds d alpha dR, n the dimension of A's
// columns (Edelman 1989, "Eigenvalues and condition numbers of random matrices", for
// rectangular matrices), so the conditional law of A given V is
//   L(A gamma_0') p(s(A)) / [prod_k s_k^(n - Q) prod_{k<l} (s_k^2 - s_l^2)]
// on Lebesgue measure. A row move translates A along u_i = e_i - 1/I (or e_i for uncentred
// scores) by x, and the genotype effect along u_i by t; the other rows' cells would change
// by a column effect, which mu and delta take up, so that only row i's cells change and
// the translation (with Jacobian 1) moves the state along a line of the linear
// coordinates. With A_0 = A less row i's part, A'A = K + c x x' (c = |u_i|^2, K = A_0'A_0),
// so the factor prod s_k^-(n - Q) = det(K + c x x')^-(n - Q)/2 is a multivariate t kernel
// in x: a gamma variable omega turns it into a normal (the t's scale mixture), the row's
// cells and the effects' priors are normal too, and what is left of p(s) / prod (s_k^2 -
// s_l^2) is corrected by an independence Metropolis-Hastings step from that normal.
// After the sweep A = alpha diag(lambda) R' gives the new scores and sizes, and gamma_0 R
// the other side's frame. Environments are moved the same way given span(alpha).
// The cells are weighted as set_observed_weights() leaves them: with cell effects each cell
// mean has them integrated out (variance sigma2_j / n_ij + sigma2_r), as in every step
// before their draw, and the residual is the cell mean less the model mean alone.
#include <cmath>

#include "ammi_model/ammi_read.h"
#include "observed/observed_types.h"

namespace {

// One side of the table as the sweep sees it: the moving rows (genotypes, or
// environments as the table's columns), the other side's scores (fixed frame) and the
// effects the move shifts or compensates.
struct SweepSide {
  bool by_col = false;          // the moving rows are the table's columns
  const SeenCells* seen = nullptr;
  bool centred = true;          // the moving scores sum to zero
  arma::vec* effect = nullptr;  // the moving side's effect, or none (held)
  double effect_prec = 0.0;
  arma::vec effect_mean;        // its prior mean on the sum-to-zero plane
  arma::vec* other = nullptr;   // the other side's effect, or none (held)
  double other_prec = 0.0;
  arma::vec other_mean;
};

// The running state of one sweep. The other rows' shares of each move (-x / n of the
// factor, -t / n of the effect) are carried as common shifts, so that a move costs only its
// row's cells: the true factor is `factor` - 1 shift_x', the true effect `effect` - shift_t.
struct FactorSweep {
  arma::mat factor;   // scores x diag(lambda), with the shift not yet taken off
  arma::mat frame;    // the other side's scores
  arma::mat frame_c;  // the same, centred
  arma::rowvec frame_mean;
  arma::mat gram;     // frame_c' frame_c
  arma::vec other_lin;  // frame_c' (other effect - its prior mean) at the start
  arma::mat ftf;      // true factor' factor
  arma::vec shift_x;
  double shift_t = 0.0;
  double mu0 = 0.0;
  double c = 1.0;     // |u_i|^2
  double power = 0.0; // (n - Q) / 2, n the dimension of the factor's columns
  arma::uword dim = 0;  // Q, plus 1 with the effect
  double log_sizes = 0.0;  // size_log_density() of ftf
};

// The normal part of one row's move, in z = (x - x_cur, t): the row's coordinate x_cur
// along u_i, K = A_0' A_0 with its Cholesky factor and K^-1 x_cur, precision (upper
// triangle) and linear term, and working vectors. Reused from row to row.
struct RowLaw {
  arma::vec x_cur;
  arma::mat k;
  arma::mat k_chol;
  arma::mat k_inv;
  arma::vec k_inv_x;
  arma::mat prec;
  arma::mat prec_chol;
  arma::vec lin;
  arma::vec h;
  arma::vec dz;
  arma::vec z;
  arma::vec x;
  arma::mat ftf;
  arma::vec eig;
};

// log p(s) - sum_{k<l} log(s_k^2 - s_l^2) for the singular values s of the factor, from the
// eigenvalues of factor' factor.
double size_log_density(const arma::mat& ftf, const AmmiPriors& p, arma::vec& eig) {
  small_symmetric_eigenvalues(ftf, eig);
  double out = 0.0;
  for (arma::uword k = 0; k < eig.n_elem; ++k) {
    const double s = std::sqrt(std::max(eig(k), 0.0));
    out -= (s - p.lambda_mean) * (s - p.lambda_mean) / (2.0 * p.lambda_var);
    for (arma::uword l = k + 1; l < eig.n_elem; ++l) out -= std::log(eig(l) - eig(k));
  }
  return out;
}

// The genotypes as moving rows: alpha with tau (unless held) given span(gamma), delta and
// mu compensating. The genotype effects' prior is the iteration's (its variance drawn
// when the effects are random).
SweepSide genotype_side(const AmmiData& data, const ObservedTables& tab, AmmiState& state,
                        const ObservedWork& work) {
  SweepSide s;
  s.by_col = false;
  s.seen = &tab.seen_by_row;
  s.centred = true;
  if (!data.hold_tau) {
    s.effect = &state.tau;
    s.effect_prec = 1.0 / work.tau_var;
    s.effect_mean = tab.tau_centre;
  }
  s.other = &state.delta;
  s.other_prec = 1.0 / data.prior.delta_var;
  s.other_mean = tab.delta_prior * data.prior.delta_var;
  return s;
}

// The environments: gamma (centred unless the genotype effects are held, as in GGE) with
// delta given span(alpha), tau (unless held) and mu compensating. With held genotype
// effects gamma is not centred and the compensation is a constant, which mu takes alone.
SweepSide environment_side(const AmmiData& data, const ObservedTables& tab, AmmiState& state,
                           const ObservedWork& work) {
  SweepSide s;
  s.by_col = true;
  s.seen = &tab.seen_by_col;
  s.centred = !data.hold_tau;
  s.effect = &state.delta;
  s.effect_prec = 1.0 / data.prior.delta_var;
  s.effect_mean = tab.delta_prior * data.prior.delta_var;
  if (!data.hold_tau) {
    s.other = &state.tau;
    s.other_prec = 1.0 / work.tau_var;
    s.other_mean = tab.tau_centre;
  }
  return s;
}

FactorSweep start_sweep(const AmmiData& data, const SweepSide& side, const AmmiState& state) {
  const arma::mat& moving = side.by_col ? state.gamma : state.alpha;
  FactorSweep w;
  const arma::uword q = data.terms();
  w.factor = moving.head_cols(q) * arma::diagmat(state.lambda.head(q));
  w.frame = (side.by_col ? state.alpha : state.gamma).head_cols(q);
  w.frame_mean = arma::mean(w.frame, 0);
  w.frame_c = w.frame.each_row() - w.frame_mean;
  w.gram = w.frame_c.t() * w.frame_c;
  w.other_lin = side.other != nullptr
                    ? arma::vec(w.frame_c.t() * (*side.other - side.other_mean))
                    : arma::vec(q, arma::fill::zeros);
  w.ftf = w.factor.t() * w.factor;
  w.shift_x.zeros(q);
  w.mu0 = state.mu;
  const double n = static_cast<double>(moving.n_rows);
  w.c = side.centred ? 1.0 - 1.0 / n : 1.0;
  w.power = 0.5 * ((side.centred ? n - 1.0 : n) - static_cast<double>(q));
  w.dim = q + (side.effect != nullptr ? 1 : 0);
  return w;
}

// The row's cells: residual minus (x - x_cur)' frame_c + t each, weighted (the upper
// triangle of the precision).
void add_row_cells(const SweepSide& side, const FactorSweep& w, const ObservedWork& work,
                   arma::uword r, RowLaw& law) {
  const SeenCells& seen = *side.seen;
  const arma::uword q = w.frame.n_cols;
  law.h.set_size(w.dim);
  if (w.dim > q) law.h(q) = 1.0;
  for (arma::uword p = seen.start[r]; p < seen.start[r + 1]; ++p) {
    const arma::uword c = seen.index[p];
    const arma::uword i = side.by_col ? c : r;
    const arma::uword j = side.by_col ? r : c;
    for (arma::uword a = 0; a < q; ++a) law.h(a) = w.frame.at(c, a);
    const double wt = work.weight.at(i, j);
    const double we = wt * work.resid.at(i, j);
    for (arma::uword a = 0; a < w.dim; ++a) {
      const double wa = wt * law.h(a);
      law.lin(a) += we * law.h(a);
      for (arma::uword b = a; b < w.dim; ++b) law.prec.at(a, b) += wa * law.h(b);
    }
  }
}

// The priors of the effects the move shifts: mu by (frame_mean' x + t) / n, the other
// side's effect by frame_c x / n (centred scores), the row's effect by t u_i.
void add_effect_priors(const AmmiData& data, const SweepSide& side, const FactorSweep& w,
                       arma::uword r, double n, RowLaw& law) {
  const AmmiPriors& p = data.prior;
  const arma::uword q = w.frame.n_cols;
  arma::vec h_mu(w.dim, arma::fill::zeros);
  if (side.centred) h_mu.head(q) = w.frame_mean.t() / n;
  if (w.dim > q) h_mu(q) = 1.0 / n;
  const double mu = w.mu0 + arma::dot(w.frame_mean, w.shift_x) + w.shift_t;
  law.prec += (h_mu * h_mu.t()) / p.mu_var;
  law.lin -= h_mu * ((mu - p.mu_mean) / p.mu_var);
  if (side.centred && side.other != nullptr) {
    law.prec.submat(0, 0, q - 1, q - 1) += (side.other_prec / (n * n)) * w.gram;
    law.lin.head(q) -= (side.other_prec / n) * (w.other_lin + w.gram * w.shift_x);
  }
  if (side.effect != nullptr) {
    const double e = (*side.effect)(r) - w.shift_t - side.effect_mean(r);
    law.prec(q, q) += side.effect_prec * (1.0 - 1.0 / n);
    law.lin(q) -= side.effect_prec * e;
  }
}

// The law of row r's move, or false where the other rows leave K singular (the move is
// then skipped: that depends on the other rows alone).
bool row_law(const AmmiData& data, const SweepSide& side, const FactorSweep& w,
             const ObservedWork& work, arma::uword r, RowLaw& law) {
  const double n = static_cast<double>(w.factor.n_rows);
  const arma::uword q = w.frame.n_cols;
  law.x_cur.set_size(q);
  for (arma::uword a = 0; a < q; ++a) {
    law.x_cur(a) = (w.factor.at(r, a) - (side.centred ? w.shift_x(a) : 0.0)) / w.c;
  }
  law.k = w.ftf;
  for (arma::uword a = 0; a < q; ++a) {
    for (arma::uword b = 0; b < q; ++b) law.k.at(a, b) -= w.c * law.x_cur(a) * law.x_cur(b);
  }
  if (!small_cholesky(law.k, law.k_chol)) return false;
  law.k_inv.set_size(q, q);
  for (arma::uword a = 0; a < q; ++a) {
    law.z.zeros(q);
    law.z(a) = 1.0;
    small_solve_lower(law.k_chol, law.z);
    small_solve_upper(law.k_chol, law.z);
    law.k_inv.col(a) = law.z;
  }
  law.k_inv_x = law.k_inv * law.x_cur;
  law.prec.zeros(w.dim, w.dim);
  law.lin.zeros(w.dim);
  add_row_cells(side, w, work, r, law);
  add_effect_priors(data, side, w, r, n, law);
  return true;
}

// The accepted move: the residuals of the row's cells, its row of the factor and its
// effect, and the shifts the other rows share.
void apply_row_move(const SweepSide& side, FactorSweep& w, ObservedWork& work, arma::uword r,
                    const arma::vec& dz) {
  const SeenCells& seen = *side.seen;
  const arma::uword q = w.frame.n_cols;
  const double n = static_cast<double>(w.factor.n_rows);
  const double t = w.dim > q ? dz(q) : 0.0;
  for (arma::uword p = seen.start[r]; p < seen.start[r + 1]; ++p) {
    const arma::uword c = seen.index[p];
    double change = t;
    for (arma::uword a = 0; a < q; ++a) change += w.frame.at(c, a) * dz(a);
    if (side.by_col) {
      work.resid.at(c, r) -= change;
    } else {
      work.resid.at(r, c) -= change;
    }
  }
  for (arma::uword a = 0; a < q; ++a) w.factor.at(r, a) += dz(a);
  if (side.centred) w.shift_x += dz.head(q) / n;
  if (side.effect != nullptr) {
    (*side.effect)(r) += t;
    w.shift_t += t / n;
  }
}

// One row's move: omega given the row, then the normal proposal given omega, accepted with
// the ratio of the sizes' remaining density. Each row: a gamma variable (unless n = Q),
// dim normals and a uniform.
void move_row(const AmmiData& data, const SweepSide& side, FactorSweep& w, ObservedWork& work,
              arma::uword r, RowLaw& law) {
  if (!row_law(data, side, w, work, r, law)) return;
  const arma::uword q = w.frame.n_cols;
  if (w.power > 0.0) {
    const double quad = w.c * arma::dot(law.x_cur, law.k_inv_x);
    const double scale = 2.0 * R::rgamma(w.power, 1.0 / (1.0 + quad)) * w.c;
    for (arma::uword a = 0; a < q; ++a) {
      law.lin(a) -= scale * law.k_inv_x(a);
      for (arma::uword b = a; b < q; ++b) law.prec.at(a, b) += scale * law.k_inv.at(a, b);
    }
  }
  if (!small_cholesky(law.prec, law.prec_chol)) Rcpp::stop("chol(): decomposition failed");
  law.dz = law.lin;
  small_solve_lower(law.prec_chol, law.dz);
  law.z.set_size(w.dim);
  for (arma::uword k = 0; k < w.dim; ++k) law.z(k) = ::norm_rand();
  law.dz += law.z;
  small_solve_upper(law.prec_chol, law.dz);
  law.x = law.x_cur + law.dz.head(q);
  law.ftf = law.k;
  for (arma::uword a = 0; a < q; ++a) {
    for (arma::uword b = 0; b < q; ++b) law.ftf.at(a, b) += w.c * law.x(a) * law.x(b);
  }
  const double log_sizes = size_log_density(law.ftf, data.prior, law.eig);
  work.row_tries += 1.0;
  if (!(std::log(::unif_rand()) < log_sizes - w.log_sizes)) return;
  work.row_accepts += 1.0;
  apply_row_move(side, w, work, r, law.dz);
  w.ftf = law.ftf;
  w.log_sizes = log_sizes;
}

// The shifts taken off, the factor's singular value decomposition A = U diag(s) W' gives
// the moving scores U, the sizes s and the other side's frame gamma_0 W.
void finish_sweep(const AmmiData& data, const SweepSide& side, FactorSweep& w,
                  AmmiState& state) {
  const arma::uword q = data.terms();
  state.mu = w.mu0 + arma::dot(w.frame_mean, w.shift_x) + w.shift_t;
  if (side.other != nullptr) *side.other += w.frame_c * w.shift_x;
  if (side.effect != nullptr) *side.effect -= w.shift_t;
  w.factor.each_row() -= w.shift_x.t();
  arma::mat u;
  arma::vec s;
  arma::mat v;
  if (!arma::svd_econ(u, s, v, w.factor) || !(s(q - 1) > 0.0)) {
    Rcpp::stop("svd(): decomposition failed");
  }
  arma::mat& moving = side.by_col ? state.gamma : state.alpha;
  arma::mat& frame = side.by_col ? state.alpha : state.gamma;
  moving.head_cols(q) = u;
  frame.head_cols(q) = w.frame * v;
  state.lambda.head(q) = s;
  if (data.align_sign) {
    for (arma::uword k = 0; k < q; ++k) align_term_signs(data, state, k);
  }
}

// The moves keep the residuals of the observed cells current, and the decomposition
// that ends a sweep leaves every model mean as it was.
void sweep_side(const AmmiData& data, const SweepSide& side, AmmiState& state,
                ObservedWork& work) {
  FactorSweep w = start_sweep(data, side, state);
  RowLaw law;
  w.log_sizes = size_log_density(w.ftf, data.prior, law.eig);
  for (arma::uword r = 0; r < w.factor.n_rows; ++r) move_row(data, side, w, work, r, law);
  finish_sweep(data, side, w, state);
}

}  // namespace

void draw_factor_rows(const AmmiData& data, const ObservedTables& tab, AmmiState& state,
                      ObservedWork& work) {
  if (data.terms() == 0) return;
  model_resid_seen(tab, state, work.resid);
  sweep_side(data, genotype_side(data, tab, state, work), state, work);
  sweep_side(data, environment_side(data, tab, state, work), state, work);
}
