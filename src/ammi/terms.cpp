// Multiplicative terms of the augmenting sampler: ordered sizes lambda and orthonormal row and
// column scores alpha, gamma, drawn term by term inside the orthogonal complement of the
// other terms (and of the all-ones vector where the scores must be centred).
#include <cmath>

#include "ammi/ammi_steps.h"
#include "scores/bases.h"
#include "scores/draws.h"
#include "ammi/gamma_bingham.h"
#include "scores/pairs.h"

namespace {

// lambda_k lies between its neighbours; lambda_{k-1} was redrawn earlier in this sweep.
double draw_lambda(const arma::vec& lambda, arma::uword k, arma::uword n_terms, double mean,
                   double sd) {
  const double lower = k + 1 < n_terms ? lambda(k + 1) : 0.0;
  const double upper = k > 0 ? lambda(k - 1) : R_PosInf;
  return draw_truncated_normal(mean, sd, lower, upper);
}

// Column k of scores from the von Mises-Fisher law with parameter scale * B' x, B the
// orthonormal basis of the complement of its constraints, applied in O(n Q) without being
// formed.
void draw_score(arma::mat& scores, arma::uword k, bool with_ones, const arma::vec& x,
                double scale, TermScratch& ws) {
  constraint_matrix_into(scores, k, with_ones, ws.constraints);
  ws.basis.rebuild(ws.constraints);
  ws.basis.project(x, ws.coords);
  ws.theta = scale * ws.coords;
  ws.basis.combine(draw_vmf_vector(ws.theta), ws.column);
  scores.col(k) = ws.column;
}

void align_all(const AmmiData& data, AmmiState& state) {
  if (!data.align_sign) return;
  for (arma::uword k = 0; k < data.terms(); ++k) align_term_signs(data, state, k);
}

}  // namespace

// Under one error variance the full conditional of a unit score vector is von
// Mises-Fisher with parameter (r lambda_k / v) times the projection of the cell means on
// the other score (Viele and Srinivasan 2000), restricted to the free complement.
void draw_terms_common(const AmmiData& data, AmmiState& state, TermScratch& ws) {
  const arma::uword n_terms = data.terms();
  if (n_terms == 0) return;
  const AmmiPriors& p = data.prior;
  const double r = data.n_rep;
  const double v = state.sigma2(0);
  const double q = v / p.lambda_var;
  const arma::mat& y = state.cell_mean;
  arma::vec& g = ws.g;
  arma::vec& u = ws.u;
  for (arma::uword k = 0; k < n_terms; ++k) {
    g = y * state.gamma.col(k);
    const double t = arma::dot(state.alpha.col(k), g);
    state.lambda(k) = draw_lambda(state.lambda, k, n_terms, (r * t + q * p.lambda_mean) / (r + q),
                                  std::sqrt(v / (r + q)));
    const double scale = r * state.lambda(k) / v;
    draw_score(state.alpha, k, true, g, scale, ws);
    u = y.t() * state.alpha.col(k);
    draw_score(state.gamma, k, !data.hold_tau, u, scale, ws);
    if (data.align_sign) align_term_signs(data, state, k);
  }
  if (n_terms < 2) return;
  if (alpha_is_line(data)) {
    draw_vmf_pairs(state.alpha, (y * state.gamma * arma::diagmat(r * state.lambda)) / v, true);
  }
  if (gamma_is_line(data)) {
    draw_vmf_pairs(state.gamma, (y.t() * state.alpha * arma::diagmat(r * state.lambda)) / v,
                   !data.hold_tau);
  }
  align_all(data, state);
}

namespace {

// m += s1 a1 b1' (+ s2 a2 b2' when a2 is given), then out = m h, fused into one pass over m.
void add_rank_one_apply(arma::mat& m, double s1, const arma::vec& a1, const arma::vec& b1,
                        double s2, const arma::vec* a2, const arma::vec* b2, const arma::vec& h,
                        arma::vec& out) {
  const arma::uword n_row = m.n_rows;
  const bool second = a2 != nullptr;
  out.zeros(n_row);
  double* po = out.memptr();
  const double* p1 = a1.memptr();
  const double* p2 = second ? a2->memptr() : nullptr;
  for (arma::uword j = 0; j < m.n_cols; ++j) {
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

// Term k under per-column weights w. On entry resid is the residual of the whole model
// with the terms before k already redrawn, except that term k - 1 still counts with its
// old values; the pass that adds term k back takes out the new term k - 1 and forms E h,
// so that E, the residual of everything but term k, serves all three draws of the term.
void draw_term_by_col(const AmmiData& data, AmmiState& state, arma::uword k,
                      const arma::vec& w, arma::mat& resid, DiagonalBingham& bingham,
                      TermScratch& ws) {
  const AmmiPriors& p = data.prior;
  const double r = data.n_rep;
  const arma::vec h = state.gamma.col(k) % w;
  const double s = arma::dot(state.gamma.col(k), h);
  arma::vec& eh = ws.g;
  if (k == 0) {
    add_rank_one_apply(resid, state.lambda(k), state.alpha.col(k), state.gamma.col(k), 0.0,
                       nullptr, nullptr, h, eh);
  } else {
    const arma::vec a_prev = state.alpha.col(k - 1);
    const arma::vec g_prev = state.gamma.col(k - 1);
    add_rank_one_apply(resid, state.lambda(k), state.alpha.col(k), state.gamma.col(k),
                       -state.lambda(k - 1), &a_prev, &g_prev, h, eh);
  }
  const double t = arma::dot(state.alpha.col(k), eh);
  const double prec = r * s + 1.0 / p.lambda_var;
  state.lambda(k) = draw_lambda(state.lambda, k, data.terms(),
                                (r * t + p.lambda_mean / p.lambda_var) / prec,
                                1.0 / std::sqrt(prec));
  const double lam = state.lambda(k);
  draw_score(state.alpha, k, true, eh, r * lam, ws);
  const arma::vec u = resid.t() * state.alpha.col(k);
  draw_gamma_bingham(data, state, k, (r * lam) * (u % w), lam, bingham);
  if (data.align_sign) align_term_signs(data, state, k);
}

// The pair moves of the per-column mode, at the sizes where a column's complement is a line
// (see pairs.h). For alpha the quadratic part of the likelihood is constant on the
// orthonormal set, so its pair law is exactly matrix von Mises-Fisher; for gamma the column
// weights add the Bingham part exp(-sum_k scale_k U_k' diag(w) U_k), for which the von
// Mises-Fisher pair law is an independence proposal: its density cancels the linear part,
// and a move is accepted with the ratio of the quadratic parts (one more uniform per pair).
// With equal weights that part is constant on the pair's circle and every move is accepted.
// Returns whether a sweep ran.
bool draw_pairs_by_col(const AmmiData& data, AmmiState& state, const arma::mat& additive_fit,
                       const arma::vec& w) {
  const bool move_alpha = alpha_is_line(data);
  const bool move_gamma = gamma_is_line(data);
  if (!move_alpha && !move_gamma) return false;
  const double r = data.n_rep;
  const arma::mat rm = state.cell_mean - additive_fit;
  if (move_alpha) {
    draw_vmf_pairs(state.alpha,
                   r * (rm * arma::diagmat(w) * state.gamma * arma::diagmat(state.lambda)), true);
  }
  if (move_gamma) {
    const arma::mat c =
        r * (arma::diagmat(w) * rm.t() * state.alpha * arma::diagmat(state.lambda));
    const arma::vec scale = (r / 2.0) * arma::square(state.lambda);
    const arma::mat& u = state.gamma;
    const auto quad = [&w](const arma::vec& x) { return arma::dot(w, x % x); };
    sweep_pairs(state.gamma, c, !data.hold_tau,
                [&](arma::uword b, arma::uword j, const arma::vec& u_b, const arma::vec& u_j) {
                  const double log_ratio = -scale(b) * (quad(u_b) - quad(u.col(b))) -
                                           scale(j) * (quad(u_j) - quad(u.col(j)));
                  return std::log(::unif_rand()) < log_ratio;
                });
  }
  align_all(data, state);
  return true;
}

}  // namespace

// With one variance per column the column weights w_j enter the quadratic part of the
// likelihood in gamma_k, so its full conditional is Bingham-von Mises-Fisher (Hoff 2009);
// alpha_k keeps a von Mises-Fisher conditional. The residual of the whole model is formed
// once; each term adds its own part back and, once redrawn, takes its new part out again,
// so the partial residual of a term costs one rank-one update.
void draw_terms_by_col(const AmmiData& data, AmmiState& state, ByColTables& tables,
                       TermScratch& ws) {
  arma::mat& resid = tables.resid;
  resid -= tables.additive_fit;
  const arma::uword n_terms = data.terms();
  if (n_terms == 0) return;
  const arma::vec w = 1.0 / state.sigma2;
  DiagonalBingham bingham;
  start_diagonal_bingham(w, bingham);
  for (arma::uword k = 0; k < n_terms; ++k) {
    draw_term_by_col(data, state, k, w, resid, bingham, ws);
  }
  const arma::uword last = n_terms - 1;
  add_rank_one(resid, -state.lambda(last), state.alpha.col(last), state.gamma.col(last));
  // The pair moves turn the scores: the residual is formed again for the new ones.
  if (draw_pairs_by_col(data, state, tables.additive_fit, w)) {
    resid = (state.cell_mean - tables.additive_fit) - interaction(state);
  }
}
