// The multiplicative terms of the observed-data sampler, term by term: lambda_k, then
// alpha_k, then gamma_k, each from its full conditional given everything else, with every
// cell weighted by w_ij = n_ij / sigma2_j. With unequal weights the quadratic part of the
// likelihood in a score column is diagonal but not constant on the sphere, so both score
// columns have Bingham-von Mises-Fisher conditionals (Hoff 2009).
#include <cmath>

#include "ammi_model/ammi_read.h"
#include "scores/bases.h"
#include "scores/draws.h"
#include "scores/pairs.h"
#include "observed/observed_types.h"

namespace {

// lambda_k between its neighbours (lambda_{k-1} already redrawn in this sweep), with
// precision sum_ij w_ij alpha_ik^2 gamma_jk^2 + 1 / lambda_var; e is the residual of
// everything but term k.
double draw_size(const AmmiData& data, const ObservedTables& tab, const AmmiState& state,
                 arma::uword k, const arma::mat& w, const arma::mat& e) {
  const AmmiPriors& p = data.prior;
  const arma::vec a = state.alpha.col(k);
  const arma::vec g = state.gamma.col(k);
  const arma::vec wg2 = seen_row_times(tab.seen_by_row, w, arma::square(g));
  const double prec = arma::dot(arma::square(a), wg2) + 1.0 / p.lambda_var;
  const double lin = arma::dot(a, seen_row_times(tab.seen_by_row, w, e, g)) +
                     p.lambda_mean / p.lambda_var;
  const arma::uword q = data.terms();
  const double lower = k + 1 < q ? state.lambda(k + 1) : 0.0;
  const double upper = k > 0 ? state.lambda(k - 1) : R_PosInf;
  return draw_truncated_normal(lin / prec, 1.0 / std::sqrt(prec), lower, upper);
}

// Column k of scores (alpha: rows of the tables, with_ones; gamma: their columns) given
// the other score: quadratic part -(lambda^2 / 2) y' diag(d) y with d the weights summed
// against the other score squared, linear part lambda (W % E) times the other score. Each
// term has its own d, so nothing of one term's law serves the next: the sweep over ambient
// coordinates costs O(n c^2) where the eigenbasis of the restricted form costs O(c n^2).
// Where the complement is a line only the sign is drawn (the Bingham step's own case).
void draw_scores(arma::mat& scores, arma::uword k, bool with_ones, const arma::vec& d,
                 const arma::vec& b, double lam, ObservedWork& work) {
  constraint_matrix_into(scores, k, with_ones, work.constraints);
  arma::vec x = scores.col(k);
  if (sweep_ambient_coordinates(work.constraints, d, b, 0.5 * lam * lam, x, work.ambient)) {
    scores.col(k) = x;
    return;
  }
  start_diagonal_bingham(d, work.bingham);
  draw_diagonal_bingham(work.constraints, x, b, 0.5 * lam * lam, work.bingham,
                        work.scratch.column);
  scores.col(k) = work.scratch.column;
}

// The sweep of draw_scores() with the rank-one part u u' turned into a linear term by auxiliary
// normals (see below).
void draw_alpha_auxiliary(AmmiState& state, arma::uword k, const arma::vec& quad,
                          arma::vec lin, const arma::vec& u, double lam, ObservedWork& work) {
  const double uu = arma::dot(u, u);
  if (uu > 0.0) {
    const double root = std::fabs(lam) * std::sqrt(uu);
    const arma::vec a = state.alpha.col(k);
    arma::vec z = root * (a - u * (arma::dot(u, a) / uu));
    for (arma::uword i = 0; i < z.n_elem; ++i) z(i) += ::norm_rand();
    lin += root * (z - u * (arma::dot(u, z) / uu));
  }
  draw_scores(state.alpha, k, true, quad, lin, lam, work);
}

// alpha_k with tau integrated out, then tau given the new alpha_k (a collapsed Gibbs step,
// van Dyk and Park 2008). A genotype seen in few environments can fit its cells through
// its main effect or through its scores almost equally well, and drawn one given the
// other, tau_i and alpha_ik move slowly together; drawn jointly they do not.
//
// Integrating tau (diagonal precision D restricted to 1' tau = 0, see effects.cpp) out of
// the law of alpha_k leaves the quadratic part -(lambda^2 / 2) a' (diag(e) + u u') a with
// e_i = d_i - c_i^2 / D_i, c = W gamma_k, u = D^-1 c / sqrt(1' D^-1 1), and the linear part
// lambda (h - c % G b). The rank-one part is not diagonal; on the unit sphere it equals
// exp((1/2) a' B a) up to a constant, B = lambda^2 (|u|^2 I - u u') positive semidefinite,
// which an auxiliary normal z | a ~ N(B^(1/2) a, I) cancels, leaving the linear term
// B^(1/2) z of a diagonal Bingham law for a | z (the Gaussian identity behind Hubbard-
// Stratonovich; B^(1/2) = lambda |u| P, P the projection off u). One more I normals.
// d_inv: D^-1, the same for every term of an iteration.
void draw_alpha_collapsed(const ObservedTables& tab, AmmiState& state, arma::uword k, double lam,
                          const arma::vec& d_inv, ObservedWork& work) {
  const arma::mat& w = work.weight;
  const SeenCells& rows = tab.seen_by_row;
  arma::mat& e = work.resid;
  add_to_rows_seen(tab.seen_by_col, e, state.tau);  // the residual of everything but tau and term k
  const arma::vec g = state.gamma.col(k);
  const double total = arma::accu(d_inv);
  SeenRowProducts r;
  seen_row_products(rows, w, e, g, r);
  const arma::vec b = r.we + work.tau_prior;
  const arma::vec& c = r.wg;
  const arma::vec& d = r.wg2;
  const arma::vec gb = d_inv % b - d_inv * (arma::dot(d_inv, b) / total);
  // W_i d_i >= c_i^2 (Cauchy-Schwarz), so e_i >= d_i / (tau_var D_i): the bound only
  // corrects rounding.
  const arma::vec quad = arma::max(d - arma::square(c) % d_inv, d % d_inv / work.tau_var);
  arma::vec lin = lam * (r.weg - c % gb);
  const arma::vec u = (c % d_inv) / std::sqrt(total);
  draw_alpha_auxiliary(state, k, quad, lin, u, lam, work);
  draw_kriged_tau(d_inv, total, b - lam * (state.alpha.col(k) % c), state.tau);
  add_to_rows_seen(tab.seen_by_col, e, -state.tau);
}

}  // namespace

// Leaves work.resid = cell mean - additive fit - interaction of the redrawn terms in the
// observed cells (the empty cells' entries are stale: nothing reads them unweighted).
void draw_observed_terms(const AmmiData& data, const ObservedTables& tab, AmmiState& state,
                         ObservedWork& work) {
  const arma::uword q = data.terms();
  arma::mat& e = work.resid;
  model_resid_seen(tab, state, e);
  const arma::mat& w = work.weight;
  arma::vec d_inv;
  if (!data.hold_tau) d_inv = 1.0 / (seen_row_sums(tab.seen_by_row, w) + 1.0 / work.tau_var);
  for (arma::uword k = 0; k < q; ++k) {
    // E: the residual of everything but term k.
    add_rank_one_seen(tab.seen_by_col, e, state.lambda(k), state.alpha.col(k),
                      state.gamma.col(k));
    const double lam = draw_size(data, tab, state, k, w, e);
    state.lambda(k) = lam;
    if (data.hold_tau) {
      const arma::vec g = state.gamma.col(k);
      const arma::vec quad = seen_row_times(tab.seen_by_row, w, arma::square(g));
      const arma::vec lin = lam * seen_row_times(tab.seen_by_row, w, e, g);
      draw_scores(state.alpha, k, true, quad, lin, lam, work);
    } else {
      draw_alpha_collapsed(tab, state, k, lam, d_inv, work);
    }
    const arma::vec a = state.alpha.col(k);
    draw_scores(state.gamma, k, !data.hold_tau,
                seen_col_times(tab.seen_by_col, w, arma::square(a)),
                lam * seen_col_times(tab.seen_by_col, w, e, a), lam, work);
    if (data.align_sign) align_term_signs(data, state, k);
    add_rank_one_seen(tab.seen_by_col, e, -lam, state.alpha.col(k), state.gamma.col(k));
  }
}

namespace {

// -1/2 sum_ij w_ij (interaction_ij)^2 for the interaction alpha diag(lambda) gamma'.
double weighted_square(const arma::mat& w, const arma::mat& alpha, const arma::vec& lambda,
                       const arma::mat& gamma) {
  const arma::mat f = alpha * arma::diagmat(lambda) * gamma.t();
  return -0.5 * arma::accu(w % f % f);
}

}  // namespace

// Where a score column's complement is a line the term draws can only flip its sign; a
// sweep over the column pairs lets two columns turn within their common plane. The law of
// all the columns of one score matrix given the rest is exp(sum_k c_k' u_k + quad(U)),
// with c_k = lambda_k (W % R0) times the other score (R0 the residual of the additive fit)
// and quad(U) = -1/2 sum_ij w_ij (U diag(lambda) V')_ij^2. The matrix von Mises-Fisher pair
// law of the linear part is an independence proposal, accepted with the ratio of quad
// (one more uniform per pair), as the augmenting sampler does for its weighted columns.
void draw_observed_pairs(const AmmiData& data, AmmiState& state, ObservedWork& work) {
  const bool move_alpha = alpha_is_line(data);
  const bool move_gamma = gamma_is_line(data);
  if (!move_alpha && !move_gamma) return;
  const arma::mat& w = work.weight;
  const arma::mat r0 = work.resid + interaction(state);
  const arma::mat wr = w % r0;
  if (move_alpha) {
    arma::mat& u = state.alpha;
    const arma::mat c = wr * state.gamma * arma::diagmat(state.lambda);
    sweep_pairs(u, c, true,
                [&](arma::uword b, arma::uword j, const arma::vec& u_b, const arma::vec& u_j) {
                  arma::mat next = u;
                  next.col(b) = u_b;
                  next.col(j) = u_j;
                  const double log_ratio = weighted_square(w, next, state.lambda, state.gamma) -
                                           weighted_square(w, u, state.lambda, state.gamma);
                  return std::log(::unif_rand()) < log_ratio;
                });
  }
  if (move_gamma) {
    arma::mat& u = state.gamma;
    const arma::mat c = wr.t() * state.alpha * arma::diagmat(state.lambda);
    sweep_pairs(u, c, !data.hold_tau,
                [&](arma::uword b, arma::uword j, const arma::vec& u_b, const arma::vec& u_j) {
                  arma::mat next = u;
                  next.col(b) = u_b;
                  next.col(j) = u_j;
                  const double log_ratio = weighted_square(w, state.alpha, state.lambda, next) -
                                           weighted_square(w, state.alpha, state.lambda, u);
                  return std::log(::unif_rand()) < log_ratio;
                });
  }
  if (data.align_sign) {
    for (arma::uword k = 0; k < data.terms(); ++k) align_term_signs(data, state, k);
  }
  work.resid = r0 - interaction(state);
}
