// Multiplicative terms of the AMMI sampler: ordered sizes lambda and orthonormal row and
// column scores alpha, gamma, drawn term by term inside the orthogonal complement of the
// other terms (and of the all-ones vector where the scores must be centred).
#include <cmath>

#include "ammi/ammi_steps.h"
#include "ammi/bases.h"
#include "ammi/complement_basis.h"
#include "ammi/draws.h"
#include "ammi/gamma_bingham.h"

namespace {

// lambda_k lies between its neighbours; lambda_{k-1} was redrawn earlier in this sweep.
void lambda_bounds(const arma::vec& lambda, int k, int n_terms, double& lower, double& upper) {
  lower = k < n_terms - 1 ? lambda(k + 1) : 0.0;
  upper = k > 0 ? lambda(k - 1) : R_PosInf;
}

// The sign of a term is not identified: alpha_k gamma_k' is unchanged by flipping both.
void align_term_signs(const AmmiData& data, AmmiState& state, arma::uword k) {
  const double s = arma::dot(data.alpha_ref.col(k), state.alpha.col(k));
  if (s < 0.0) {
    state.alpha.col(k) = -state.alpha.col(k);
    state.gamma.col(k) = -state.gamma.col(k);
  }
}

// m += scale * a b', in one pass and without an I x J temporary.
void add_rank_one(arma::mat& m, double scale, const arma::vec& a, const arma::vec& b) {
  if (a.n_elem != m.n_rows || b.n_elem != m.n_cols) {
    m += scale * a * b.t();  // the library reports the mismatch
    return;
  }
  const arma::uword n_row = m.n_rows;
  for (arma::uword j = 0; j < m.n_cols; ++j) {
    const double sb = scale * b(j);
    double* col = m.colptr(j);
    const double* pa = a.memptr();
    for (arma::uword i = 0; i < n_row; ++i) col[i] += sb * pa[i];
  }
}

// m += s1 a1 b1' (+ s2 a2 b2' when a2 is given), then out = m h, fused into one pass over m.
void add_rank_one_apply(arma::mat& m, double s1, const arma::vec& a1, const arma::vec& b1,
                        double s2, const arma::vec* a2, const arma::vec* b2, const arma::vec& h,
                        arma::vec& out) {
  const arma::uword n_row = m.n_rows;
  const arma::uword n_col = m.n_cols;
  const bool second = a2 != nullptr;
  if (a1.n_elem != n_row || b1.n_elem != n_col || h.n_elem != n_col ||
      (second && (a2->n_elem != n_row || b2->n_elem != n_col))) {
    // The separate operations, whose size checks report the mismatch.
    add_rank_one(m, s1, a1, b1);
    if (second) add_rank_one(m, s2, *a2, *b2);
    out = m * h;
    return;
  }
  out.zeros(n_row);
  double* po = out.memptr();
  const double* p1 = a1.memptr();
  const double* p2 = second ? a2->memptr() : nullptr;
  for (arma::uword j = 0; j < n_col; ++j) {
    const double c1 = s1 * b1(j);
    const double c2 = second ? s2 * (*b2)(j) : 0.0;
    const double hj = h(j);
    double* col = m.colptr(j);
    if (second) {
      for (arma::uword i = 0; i < n_row; ++i) {
        col[i] += c1 * p1[i] + c2 * p2[i];
        po[i] += col[i] * hj;
      }
    } else {
      for (arma::uword i = 0; i < n_row; ++i) {
        col[i] += c1 * p1[i];
        po[i] += col[i] * hj;
      }
    }
  }
}

// Where the complement of one column is a line, the per-term draws only flip signs and the
// scores could never turn: as in the common-variance mode, a sweep over the column pairs
// moves them within their planes. For alpha the quadratic part of the likelihood is
// constant on the orthonormal set, so its pair law is exactly matrix von Mises-Fisher; for
// gamma the column weights add a Bingham part. Returns whether a sweep ran.
bool draw_pairs_by_col(const AmmiData& data, AmmiState& state, const arma::vec& w) {
  const int n_terms = data.n_terms;
  if (n_terms < 2) return false;
  const double r = data.n_rep;
  const long n_row = static_cast<long>(data.n_row);
  const long n_col = static_cast<long>(data.n_col);
  const bool alpha_pairs = n_row - 1 == n_terms;
  const bool gamma_pairs = n_col - (data.hold_tau ? 0 : 1) == n_terms;
  if (!alpha_pairs && !gamma_pairs) return false;
  const arma::mat rm = state.cell_mean - state.additive_fit;
  if (alpha_pairs) {
    const arma::mat c = r * (rm * arma::diagmat(w) * state.gamma * arma::diagmat(state.lambda));
    draw_vmf_pairs(state.alpha, c, true);
  }
  if (gamma_pairs) {
    const arma::mat c =
        r * (arma::diagmat(w) * rm.t() * state.alpha * arma::diagmat(state.lambda));
    const arma::vec scale = (r / 2.0) * arma::square(state.lambda);
    draw_bvmf_pairs(state.gamma, c, !data.hold_tau, w, scale);
  }
  if (data.align_sign) {
    for (int k = 0; k < n_terms; ++k) align_term_signs(data, state, static_cast<arma::uword>(k));
  }
  return true;
}

}  // namespace

// Under one error variance the full conditional of a unit score vector is von
// Mises-Fisher with parameter (r lambda_k / v) times the projection of the cell means on
// the other score (Viele and Srinivasan 2000), restricted to the free complement.
void draw_terms_common(const AmmiData& data, AmmiState& state) {
  const int n_terms = data.n_terms;
  if (n_terms <= 0) return;
  const AmmiPriors& p = data.prior;
  const double r = data.n_rep;
  const double v = state.sigma2(0);
  const double q = v / p.lambda_var;
  const arma::mat& y = state.cell_mean;
  TermScratch& ws = state.scratch;

  for (int k = 0; k < n_terms; ++k) {
    const arma::uword kk = static_cast<arma::uword>(k);
    ws.g = y * state.gamma.col(kk);
    const double t = arma::dot(state.alpha.col(kk), ws.g);
    double lower;
    double upper;
    lambda_bounds(state.lambda, k, n_terms, lower, upper);
    state.lambda(kk) = draw_truncated_normal((r * t + q * p.lambda_mean) / (r + q),
                                             std::sqrt(v / (r + q)), lower, upper);
    const double scale = r * state.lambda(kk) / v;

    // The complement bases are applied in O(n Q) without being formed.
    constraint_matrix_into(state.alpha, kk, true, ws.constraints);
    ws.basis.rebuild(ws.constraints);
    ws.basis.project(ws.g, ws.coords);
    ws.theta = scale * ws.coords;
    ws.basis.combine(draw_vmf_vector(ws.theta), ws.column);
    state.alpha.col(kk) = ws.column;

    ws.u = y.t() * state.alpha.col(kk);
    constraint_matrix_into(state.gamma, kk, !data.hold_tau, ws.constraints);
    ws.basis.rebuild(ws.constraints);
    ws.basis.project(ws.u, ws.coords);
    ws.theta = scale * ws.coords;
    ws.basis.combine(draw_vmf_vector(ws.theta), ws.column);
    state.gamma.col(kk) = ws.column;

    if (data.align_sign) align_term_signs(data, state, kk);
  }

  if (n_terms < 2) return;
  // When the complement of one column is a line, the per-term draws can only flip signs;
  // the pair sweep lets the columns turn within their common plane.
  const long n_row = static_cast<long>(data.n_row);
  const long n_col = static_cast<long>(data.n_col);
  if (n_row - 1 == n_terms) {
    const arma::mat c = (y * state.gamma * arma::diagmat(r * state.lambda)) / v;
    draw_vmf_pairs(state.alpha, c, true);
  }
  if (n_col - (data.hold_tau ? 0 : 1) == n_terms) {
    const arma::mat c = (y.t() * state.alpha * arma::diagmat(r * state.lambda)) / v;
    draw_vmf_pairs(state.gamma, c, !data.hold_tau);
  }
  if (data.align_sign) {
    for (int k = 0; k < n_terms; ++k) align_term_signs(data, state, static_cast<arma::uword>(k));
  }
}

// With one variance per column the column weights w_j enter the quadratic part of the
// likelihood in gamma_k, so its full conditional is Bingham-von Mises-Fisher (Hoff 2009);
// alpha_k keeps a von Mises-Fisher conditional.
void draw_terms_by_col(const AmmiData& data, AmmiState& state) {
  const int n_terms = data.n_terms;
  if (n_terms <= 0) return;
  const AmmiPriors& p = data.prior;
  const double r = data.n_rep;
  const arma::vec w = 1.0 / state.sigma2;

  // Residual of the whole current model, formed once; each term adds its own part back
  // and, once redrawn, takes its new part out again, so the partial residual of term k
  // costs one rank-one update instead of a full interaction product.
  arma::mat& resid = state.term_resid;
  if (state.term_resid_is_rm && resid.n_rows == state.additive_fit.n_rows &&
      resid.n_cols == state.additive_fit.n_cols) {
    resid -= state.additive_fit;  // cell_mean - interaction, from the effect draw
  } else {
    resid = (state.cell_mean - state.additive_fit) - interaction(state);
  }
  state.term_resid_is_rm = false;

  GammaBingham bingham;
  start_gamma_bingham(w, bingham);
  arma::vec eh;
  for (int k = 0; k < n_terms; ++k) {
    const arma::uword kk = static_cast<arma::uword>(k);
    const arma::vec h = state.gamma.col(kk) % w;
    const double s = arma::dot(state.gamma.col(kk), h);
    // Residual of everything but term k; it serves all three draws of the term. The pass
    // that adds term k back also takes out the new term k - 1 and forms E h.
    if (k == 0) {
      add_rank_one_apply(resid, state.lambda(kk), state.alpha.col(kk), state.gamma.col(kk),
                         0.0, nullptr, nullptr, h, eh);
    } else {
      const arma::vec a_prev = state.alpha.col(kk - 1);
      const arma::vec g_prev = state.gamma.col(kk - 1);
      add_rank_one_apply(resid, state.lambda(kk), state.alpha.col(kk), state.gamma.col(kk),
                         -state.lambda(kk - 1), &a_prev, &g_prev, h, eh);
    }
    const double t = arma::dot(state.alpha.col(kk), eh);
    const double prec = r * s + 1.0 / p.lambda_var;
    double lower;
    double upper;
    lambda_bounds(state.lambda, k, n_terms, lower, upper);
    state.lambda(kk) = draw_truncated_normal((r * t + p.lambda_mean / p.lambda_var) / prec,
                                             1.0 / std::sqrt(prec), lower, upper);
    const double lam = state.lambda(kk);

    TermScratch& ws = state.scratch;
    constraint_matrix_into(state.alpha, kk, true, ws.constraints);
    ws.basis.rebuild(ws.constraints);
    ws.basis.project(eh, ws.coords);
    ws.theta = (r * lam) * ws.coords;
    ws.basis.combine(draw_vmf_vector(ws.theta), ws.column);
    state.alpha.col(kk) = ws.column;

    const arma::vec u = resid.t() * state.alpha.col(kk);
    draw_gamma_bingham(data, state, kk, (r * lam) * (u % w), lam, bingham);

    if (data.align_sign) align_term_signs(data, state, kk);
  }
  const arma::uword last = static_cast<arma::uword>(n_terms - 1);
  add_rank_one(resid, -state.lambda(last), state.alpha.col(last), state.gamma.col(last));
  state.term_resid_ready = true;

  if (draw_pairs_by_col(data, state, w)) {
    state.term_resid_ready = false;  // the sweeps moved the scores: that residual is stale
  }
}
