// Eigen-decomposition of the small dense symmetric matrices of the score blocks (about
// seven rows, hundreds per sweep), where a library call spends most of its time outside
// the arithmetic: Householder reduction to tridiagonal form, then implicit QR steps with
// the Wilkinson shift (Golub and Van Loan 2013, algorithms 8.3.1 and 8.3.3), the rotations
// accumulated into the reduction's orthogonal factor. Backward stable as the library's
// routine is, so the two agree to rounding wherever the eigenvectors are determined
// (eigenvalues apart by more than rounding); the eigenvalues come out ascending, as the
// library's do, and the caller fixes the signs by the package's convention.
#include <cmath>
#include <vector>

#include "observed/observed_types.h"

namespace {

// sqrt(x^2 + y^2), by the library's careful hypot() only where the plain sum of squares
// could overflow or underflow.
double small_hypot(double x, double y) {
  const double s = x * x + y * y;
  if (s > 1e-290 && s < 1e290) return std::sqrt(s);
  return std::hypot(x, y);
}

// a (n x n, full and symmetric) = Q T Q' with T tridiagonal: its diagonal into d, its
// subdiagonal into e, Q into q.
void reduce_tridiagonal(arma::mat& a, arma::mat& q, double* d, double* e, double* v,
                        double* w) {
  const arma::uword n = a.n_rows;
  q.eye(n, n);
  for (arma::uword k = 0; k + 2 < n; ++k) {
    const arma::uword m = n - k - 1;  // the reflector acts on rows k + 1 .. n - 1
    double norm2 = 0.0;
    for (arma::uword i = 0; i < m; ++i) {
      v[i] = a.at(k + 1 + i, k);
      norm2 += v[i] * v[i];
    }
    const double norm = std::sqrt(norm2);
    if (norm == 0.0) continue;
    const double alpha = -std::copysign(norm, v[0]);
    v[0] -= alpha;
    double vv = 0.0;
    for (arma::uword i = 0; i < m; ++i) vv += v[i] * v[i];
    if (vv == 0.0) continue;
    const double beta = 2.0 / vv;
    // The trailing block becomes H A H, H = I - beta v v': A -= v w' + w v' with
    // w = p - (beta p'v / 2) v, p = beta A v.
    double pv = 0.0;
    for (arma::uword i = 0; i < m; ++i) {
      double s = 0.0;
      for (arma::uword j = 0; j < m; ++j) s += a.at(k + 1 + i, k + 1 + j) * v[j];
      w[i] = beta * s;
      pv += w[i] * v[i];
    }
    const double half = 0.5 * beta * pv;
    for (arma::uword i = 0; i < m; ++i) w[i] -= half * v[i];
    for (arma::uword j = 0; j < m; ++j) {
      for (arma::uword i = 0; i < m; ++i) {
        a.at(k + 1 + i, k + 1 + j) -= v[i] * w[j] + w[i] * v[j];
      }
    }
    a.at(k + 1, k) = alpha;
    a.at(k, k + 1) = alpha;
    for (arma::uword i = 1; i < m; ++i) a.at(k + 1 + i, k) = a.at(k, k + 1 + i) = 0.0;
    // Q H: each row of Q less beta (row . v) v'.
    for (arma::uword r = 0; r < n; ++r) {
      double s = 0.0;
      for (arma::uword j = 0; j < m; ++j) s += q.at(r, k + 1 + j) * v[j];
      s *= beta;
      for (arma::uword j = 0; j < m; ++j) q.at(r, k + 1 + j) -= s * v[j];
    }
  }
  for (arma::uword i = 0; i < n; ++i) d[i] = a.at(i, i);
  for (arma::uword i = 0; i + 1 < n; ++i) e[i] = a.at(i + 1, i);
}

// One implicit QR step with the Wilkinson shift on the unreduced block l..m of the
// tridiagonal (d, e), the rotations applied to the columns of q.
void tridiagonal_qr_step(double* d, double* e, arma::uword l, arma::uword m, arma::mat& q) {
  const double delta = 0.5 * (d[m - 1] - d[m]);
  const double b = e[m - 1];
  const double root = small_hypot(delta, b);
  const double shift = d[m] - b * b / (delta + (delta < 0.0 ? -root : root));
  double x = d[l] - shift;
  double z = e[l];
  const arma::uword n = q.n_rows;
  for (arma::uword k = l; k < m; ++k) {
    const double r = small_hypot(x, z);
    const double c = r > 0.0 ? x / r : 1.0;
    const double s = r > 0.0 ? z / r : 0.0;
    if (k > l) e[k - 1] = r;
    const double a0 = d[k];
    const double b0 = e[k];
    const double a1 = d[k + 1];
    d[k] = c * c * a0 + 2.0 * c * s * b0 + s * s * a1;
    d[k + 1] = s * s * a0 - 2.0 * c * s * b0 + c * c * a1;
    e[k] = c * s * (a1 - a0) + (c * c - s * s) * b0;
    if (k + 1 < m) {
      x = e[k];
      z = s * e[k + 1];
      e[k + 1] *= c;
    }
    double* qk = q.colptr(k);
    double* qk1 = q.colptr(k + 1);
    for (arma::uword i = 0; i < n; ++i) {
      const double u = qk[i];
      const double t = qk1[i];
      qk[i] = c * u + s * t;
      qk1[i] = c * t - s * u;
    }
  }
}

}  // namespace

bool small_symmetric_eigen(const arma::mat& upper, arma::vec& values, arma::mat& vectors,
                           SmallEigenScratch& s) {
  const arma::uword n = upper.n_rows;
  if (n == 0) {
    values.reset();
    vectors.reset();
    return true;
  }
  s.a = arma::symmatu(upper);
  s.buffer.resize(4 * n);
  double* d = s.buffer.data();
  double* e = d + n;
  reduce_tridiagonal(s.a, vectors, d, e, e + n, e + 2 * n);
  const double eps = std::numeric_limits<double>::epsilon();
  arma::uword m = n - 1;
  int steps = 0;
  while (m > 0) {
    for (arma::uword k = 0; k < m; ++k) {
      if (std::fabs(e[k]) <= eps * (std::fabs(d[k]) + std::fabs(d[k + 1]))) e[k] = 0.0;
    }
    if (e[m - 1] == 0.0) {
      --m;
      continue;
    }
    arma::uword l = m - 1;
    while (l > 0 && e[l - 1] != 0.0) --l;
    if (++steps > 30 * static_cast<int>(n) || !std::isfinite(e[m - 1])) return false;
    tridiagonal_qr_step(d, e, l, m, vectors);
  }
  // Ascending, the vectors with their values (selection sort: n is small).
  values.set_size(n);
  for (arma::uword i = 0; i < n; ++i) values(i) = d[i];
  for (arma::uword i = 0; i + 1 < n; ++i) {
    arma::uword low = i;
    for (arma::uword j = i + 1; j < n; ++j) low = values(j) < values(low) ? j : low;
    if (low != i) {
      std::swap(values(i), values(low));
      vectors.swap_cols(i, low);
    }
  }
  return true;
}
