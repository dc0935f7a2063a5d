// A joint move of the term sizes and the rotation of the terms within the plane their
// scores span. Two terms of nearly equal size cannot exchange under the term-by-term draws
// (each column is drawn orthogonal to the other), and each size is tied to its own scores;
// this move redraws the Q x Q core of the interaction at once.
//
// Given the spans of alpha and gamma, the interaction is alpha C gamma' for a Q x Q core C,
// and the current state has C = diag(lambda). The uniform laws of alpha and gamma are,
// given their spans, Haar laws of the frames within them, and C = U diag(s) V' (the
// singular value decomposition) has the volume element prod_{k<l} |s_k^2 - s_l^2| ds dU dV
// (Edelman 1989, "Eigenvalues and condition numbers of random matrices", for square
// matrices). So the law of C given the spans is
//   L(C) prod_k N(s_k; lambda_mean, lambda_var) / prod_{k<l} |s_k^2 - s_l^2|,
// the likelihood L Gaussian in C. The move proposes C from the Gaussian
// L(C) exp(-|C|^2 / (2 lambda_var)) independently of the current core and accepts with
// the remaining ratio, exp(lambda_mean sum(s) / lambda_var) / prod |s_k^2 - s_l^2|, new
// over old (Metropolis-Hastings independence sampler). An accepted core gives
// alpha U, s, gamma V: the spans, orthonormality and centring are kept, and the sizes come
// out positive and ordered.
#include <cmath>

#include "ammi_model/ammi_read.h"
#include "observed/observed_types.h"

namespace {

double log_ratio_part(const arma::vec& s, double mean, double var) {
  double out = mean * arma::accu(s) / var;
  for (arma::uword k = 0; k < s.n_elem; ++k) {
    for (arma::uword l = k + 1; l < s.n_elem; ++l) {
      out -= std::log(std::fabs(s(k) * s(k) - s(l) * s(l)));
    }
  }
  return out;
}

// The Gaussian proposal's precision and linear term for vec(C) (column-major), from the
// cells: interaction_ij = (g_j kron a_i)' vec(C), a_i and g_j the rows of alpha, gamma.
// r0 holds the residual of the additive fit in the observed cells, column by column.
void core_law(const SeenCells& by_col, const arma::mat& w, const arma::vec& r0,
              const arma::mat& alpha, const arma::mat& gamma, double lambda_var,
              arma::mat& prec, arma::vec& lin) {
  const arma::uword q = alpha.n_cols;
  prec.zeros(q * q, q * q);
  arma::mat m(q, q);
  for (arma::uword j = 0; j < gamma.n_rows; ++j) {
    seen_weighted_gram(by_col, j, w, alpha, m);  // A' diag(w_j) A
    const arma::rowvec g = gamma.row(j);
    prec += arma::kron(g.t() * g, m);
  }
  prec.diag() += 1.0 / lambda_var;
  // alpha' (W % R0), its entries added over the rows as the dense product adds them.
  arma::mat left(q, gamma.n_rows);
  for (arma::uword j = 0; j < gamma.n_rows; ++j) {
    for (arma::uword k = 0; k < q; ++k) {
      double t = 0.0;
      for (arma::uword p = by_col.start[j]; p < by_col.start[j + 1]; ++p) {
        const arma::uword i = by_col.index[p];
        t += alpha.at(i, k) * (w.at(i, j) * r0(p));
      }
      left.at(k, j) = t;
    }
  }
  lin = arma::vectorise(left * gamma);
}

}  // namespace

void draw_observed_core(const AmmiData& data, const ObservedTables& tab, AmmiState& state,
                        ObservedWork& work) {
  const arma::uword q = data.terms();
  if (q < 2) return;
  const AmmiPriors& p = data.prior;
  // The residual of the additive fit in the observed cells (the only ones read).
  const SeenCells& by_col = tab.seen_by_col;
  arma::vec r0(by_col.index.size());
  for (arma::uword j = 0; j < data.n_col; ++j) {
    for (arma::uword at = by_col.start[j]; at < by_col.start[j + 1]; ++at) {
      const arma::uword i = by_col.index[at];
      r0(at) = work.resid.at(i, j) + seen_interaction(state, i, j);
    }
  }
  arma::mat prec;
  arma::vec lin;
  core_law(by_col, work.weight, r0, state.alpha, state.gamma, p.lambda_var, prec, lin);
  const arma::mat upper = arma::chol(arma::symmatu(prec));
  const arma::vec mean =
      solve_upper(upper, solve_lower(upper.t(), lin));
  arma::vec z(q * q);
  for (arma::uword k = 0; k < z.n_elem; ++k) z(k) = ::norm_rand();
  const arma::mat core =
      arma::reshape(mean + solve_upper(upper, z), q, q);
  arma::mat u;
  arma::vec s;
  arma::mat v;
  if (!arma::svd(u, s, v, core)) Rcpp::stop("svd(): decomposition failed");
  const double log_ratio = log_ratio_part(s, p.lambda_mean, p.lambda_var) -
                           log_ratio_part(state.lambda.head(q), p.lambda_mean, p.lambda_var);
  work.core_tries += 1.0;
  if (!(std::log(::unif_rand()) < log_ratio)) return;
  if (!(s(q - 1) > 0.0)) return;
  work.core_accepts += 1.0;
  state.alpha.head_cols(q) = state.alpha.head_cols(q) * u;
  state.gamma.head_cols(q) = state.gamma.head_cols(q) * v;
  state.lambda.head(q) = s;
  if (data.align_sign) {
    for (arma::uword k = 0; k < q; ++k) align_term_signs(data, state, k);
  }
  for (arma::uword j = 0; j < data.n_col; ++j) {
    for (arma::uword at = by_col.start[j]; at < by_col.start[j + 1]; ++at) {
      const arma::uword i = by_col.index[at];
      work.resid.at(i, j) = r0(at) - seen_interaction(state, i, j);
    }
  }
}
