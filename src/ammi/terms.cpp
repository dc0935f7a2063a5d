// Multiplicative terms of the AMMI sampler: ordered sizes lambda and orthonormal row and
// column scores alpha, gamma, drawn term by term inside the orthogonal complement of the
// other terms (and of the all-ones vector where the scores must be centred).
#include <cmath>

#include "ammi/ammi_steps.h"
#include "ammi/bases.h"
#include "ammi/draws.h"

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

  for (int k = 0; k < n_terms; ++k) {
    const arma::uword kk = static_cast<arma::uword>(k);
    const arma::vec g = y * state.gamma.col(kk);
    const double t = arma::dot(state.alpha.col(kk), g);
    double lower;
    double upper;
    lambda_bounds(state.lambda, k, n_terms, lower, upper);
    state.lambda(kk) = draw_truncated_normal((r * t + q * p.lambda_mean) / (r + q),
                                             std::sqrt(v / (r + q)), lower, upper);
    const double scale = r * state.lambda(kk) / v;

    const arma::mat basis_a = null_basis(constraint_matrix(state.alpha, kk, true));
    state.alpha.col(kk) = basis_a * draw_vmf_vector(scale * (basis_a.t() * g));

    const arma::vec u = y.t() * state.alpha.col(kk);
    const arma::mat basis_g = null_basis(constraint_matrix(state.gamma, kk, !data.hold_tau));
    state.gamma.col(kk) = basis_g * draw_vmf_vector(scale * (basis_g.t() * u));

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

  for (int k = 0; k < n_terms; ++k) {
    const arma::uword kk = static_cast<arma::uword>(k);
    // Residual of everything but term k; it serves all three draws of the term.
    const arma::mat resid = (state.cell_mean - state.additive_fit) - interaction(state) +
                            state.lambda(kk) * state.alpha.col(kk) * state.gamma.col(kk).t();

    const arma::vec h = state.gamma.col(kk) % w;
    const double s = arma::dot(state.gamma.col(kk), h);
    const arma::vec eh = resid * h;
    const double t = arma::dot(state.alpha.col(kk), eh);
    const double prec = r * s + 1.0 / p.lambda_var;
    double lower;
    double upper;
    lambda_bounds(state.lambda, k, n_terms, lower, upper);
    state.lambda(kk) = draw_truncated_normal((r * t + p.lambda_mean / p.lambda_var) / prec,
                                             1.0 / std::sqrt(prec), lower, upper);
    const double lam = state.lambda(kk);

    const arma::mat basis_a = null_basis(constraint_matrix(state.alpha, kk, true));
    state.alpha.col(kk) = basis_a * draw_vmf_vector((r * lam) * (basis_a.t() * eh));

    const arma::mat basis_g = null_basis(constraint_matrix(state.gamma, kk, !data.hold_tau));
    const arma::vec u = resid.t() * state.alpha.col(kk);
    const arma::vec b = (r * lam) * (u % w);
    const arma::mat a = basis_g.t() * arma::diagmat(-(r / 2.0) * lam * lam * w) * basis_g;
    arma::vec x0 = basis_g.t() * state.gamma.col(kk);
    x0 /= arma::norm(x0);
    const arma::vec c = basis_g.t() * b;
    state.gamma.col(kk) = basis_g * draw_bvmf_vector(x0, c, a);

    if (data.align_sign) align_term_signs(data, state, kk);
  }

  // Where the complement of one column is a line, the per-term draws only flip signs and the
  // scores could never turn: as in the common-variance mode, a sweep over the column pairs
  // moves them within their planes. For alpha the quadratic part of the likelihood is
  // constant on the orthonormal set, so its pair law is exactly matrix von Mises-Fisher; for
  // gamma the column weights add a Bingham part.
  if (n_terms < 2) return;
  const long n_row = static_cast<long>(data.n_row);
  const long n_col = static_cast<long>(data.n_col);
  const bool alpha_pairs = n_row - 1 == n_terms;
  const bool gamma_pairs = n_col - (data.hold_tau ? 0 : 1) == n_terms;
  if (!alpha_pairs && !gamma_pairs) return;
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
}
