#include "ammi/bases.h"

#include <cmath>

#include "ammi/draws.h"

arma::mat constraint_matrix(const arma::mat& M, arma::uword k, bool with_ones) {
  arma::mat out;
  constraint_matrix_into(M, k, with_ones, out);
  return out;
}

void constraint_matrix_into(const arma::mat& M, arma::uword k, bool with_ones, arma::mat& out) {
  const arma::uword n = M.n_rows;
  const arma::uword others = M.n_cols - (k < M.n_cols ? 1 : 0);
  out.set_size(n, others + (with_ones ? 1 : 0));
  arma::uword c = 0;
  if (with_ones) out.col(c++).ones();
  for (arma::uword i = 0; i < M.n_cols; ++i) {
    if (i != k) out.col(c++) = M.col(i);
  }
}

void append_orthonormal(arma::mat& Q, arma::vec& v, double tol) {
  // A second projection removes what rounding left of the first (Giraud et al. 2005,
  // "twice is enough").
  for (int pass = 0; pass < 2; ++pass) {
    if (Q.n_cols > 0) v -= Q * (Q.t() * v);
  }
  const double nu = arma::norm(v);
  if (nu > tol) Q = arma::join_rows(Q, v / nu);
}

arma::mat null_basis(const arma::mat& N) {
  const arma::uword n = N.n_rows;
  arma::mat Q(n, 0);
  for (arma::uword c = 0; c < N.n_cols; ++c) {
    arma::vec v = N.col(c);
    append_orthonormal(Q, v, 1e-10);
  }
  const arma::uword rank = Q.n_cols;
  for (arma::uword i = 0; i < n && Q.n_cols < n; ++i) {
    arma::vec e(n, arma::fill::zeros);
    e(i) = 1.0;
    append_orthonormal(Q, e, 1e-6);
  }
  // An empty complement (or an incomplete basis) is an invalid column range: the
  // library's own check reports it.
  return Q.cols(rank, n - 1);
}

namespace {

// Orthonormal basis of the plane left free for the pair (b, j): the complement of the other
// columns of U and, when with_ones, of the all-ones vector.
arma::mat pair_plane(const arma::mat& U, arma::uword b, arma::uword j, bool with_ones) {
  const arma::uword n = U.n_rows;
  arma::mat N(n, 0);
  if (with_ones) N = arma::join_rows(N, arma::ones<arma::vec>(n));
  for (arma::uword i = 0; i < U.n_cols; ++i) {
    if (i != b && i != j) N = arma::join_rows(N, U.col(i));
  }
  return null_basis(N);
}

// For a pair (U_b, U_j) = B O with B an orthonormal basis of the free plane, the density
// exp(c_b' U_b + c_j' U_j) is, in the angle of O, von Mises for each sign of det O; the two
// signs have total mass proportional to I0 of their concentrations.
void draw_pair_in_plane(const arma::mat& B, const arma::vec& c_b, const arma::vec& c_j,
                        arma::vec& u_b, arma::vec& u_j) {
  const arma::vec z = B.t() * c_b;
  const arma::vec y = B.t() * c_j;
  const double kp = std::sqrt((z(0) + y(1)) * (z(0) + y(1)) + (z(1) - y(0)) * (z(1) - y(0)));
  const double km = std::sqrt((z(0) - y(1)) * (z(0) - y(1)) + (z(1) + y(0)) * (z(1) + y(0)));
  const double ratio = std::exp((std::log(R::bessel_i(km, 0.0, 2.0)) + km) -
                                (std::log(R::bessel_i(kp, 0.0, 2.0)) + kp));
  const double u = ::unif_rand();
  double s;
  double mu;
  double kappa;
  if (u < 1.0 / (1.0 + ratio)) {
    s = 1.0;
    mu = std::atan2(z(1) - y(0), z(0) + y(1));
    kappa = kp;
  } else {
    s = -1.0;
    mu = std::atan2(z(1) + y(0), z(0) - y(1));
    kappa = km;
  }
  double angle;
  if (kappa < 1e-8) {
    angle = (2.0 * ::unif_rand() - 1.0) * M_PI;
  } else {
    angle = draw_von_mises(mu, kappa);
  }
  u_b = std::cos(angle) * B.col(0) + std::sin(angle) * B.col(1);
  u_j = s * (-std::sin(angle) * B.col(0) + std::cos(angle) * B.col(1));
}

}  // namespace

void draw_vmf_pairs(arma::mat& U, const arma::mat& C, bool with_ones) {
  const arma::uword R = U.n_cols;
  if (R < 2) return;
  arma::vec u_b;
  arma::vec u_j;
  for (arma::uword b = 0; b + 1 < R; ++b) {
    for (arma::uword j = b + 1; j < R; ++j) {
      const arma::mat B = pair_plane(U, b, j, with_ones);
      if (B.n_cols != 2) continue;
      draw_pair_in_plane(B, C.col(b), C.col(j), u_b, u_j);
      U.col(b) = u_b;
      U.col(j) = u_j;
    }
  }
}

// The von Mises-Fisher pair law is an independence proposal for the Bingham-von
// Mises-Fisher target exp(sum_k C_k' U_k - sum_k scale_k U_k' diag(w) U_k); the proposal
// density cancels the linear part, so a move is accepted with the ratio of the quadratic
// parts (Metropolis-Hastings). With equal weights the quadratic part is constant on the
// pair's circle and every move is accepted.
void draw_bvmf_pairs(arma::mat& U, const arma::mat& C, bool with_ones, const arma::vec& w,
                     const arma::vec& scale) {
  const arma::uword R = U.n_cols;
  if (R < 2) return;
  arma::vec u_b;
  arma::vec u_j;
  const auto quad = [&w](const arma::vec& x) { return arma::dot(w, x % x); };
  for (arma::uword b = 0; b + 1 < R; ++b) {
    for (arma::uword j = b + 1; j < R; ++j) {
      const arma::mat B = pair_plane(U, b, j, with_ones);
      if (B.n_cols != 2) continue;
      draw_pair_in_plane(B, C.col(b), C.col(j), u_b, u_j);
      const double log_ratio = -scale(b) * (quad(u_b) - quad(U.col(b))) -
                               scale(j) * (quad(u_j) - quad(U.col(j)));
      if (std::log(::unif_rand()) < log_ratio) {
        U.col(b) = u_b;
        U.col(j) = u_j;
      }
    }
  }
}
