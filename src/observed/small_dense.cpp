// Dense algebra of the row moves' matrices of order Q or Q + 1 (a few rows): written out,
// because a library call per row costs more than the arithmetic on matrices this small.
#include <cmath>

#include "observed/observed_types.h"

bool small_cholesky(const arma::mat& a, arma::mat& lower) {
  const arma::uword n = a.n_rows;
  lower.zeros(n, n);
  for (arma::uword j = 0; j < n; ++j) {
    double d = a.at(j, j);
    for (arma::uword k = 0; k < j; ++k) d -= lower.at(j, k) * lower.at(j, k);
    if (!(d > 0.0)) return false;
    const double root = std::sqrt(d);
    lower.at(j, j) = root;
    for (arma::uword i = j + 1; i < n; ++i) {
      double s = a.at(j, i);  // the upper triangle
      for (arma::uword k = 0; k < j; ++k) s -= lower.at(i, k) * lower.at(j, k);
      lower.at(i, j) = s / root;
    }
  }
  return true;
}

void small_solve_lower(const arma::mat& lower, arma::vec& x) {
  for (arma::uword i = 0; i < x.n_elem; ++i) {
    double s = x(i);
    for (arma::uword k = 0; k < i; ++k) s -= lower.at(i, k) * x(k);
    x(i) = s / lower.at(i, i);
  }
}

void small_solve_upper(const arma::mat& lower, arma::vec& x) {
  for (arma::uword i = x.n_elem; i-- > 0;) {
    double s = x(i);
    for (arma::uword k = i + 1; k < x.n_elem; ++k) s -= lower.at(k, i) * x(k);
    x(i) = s / lower.at(i, i);
  }
}

// Cyclic Jacobi rotations (Golub and Van Loan, "Matrix Computations", section 8.5), each
// annihilating one off-diagonal entry, until the off-diagonal part is below rounding: the
// eigenvalues to high relative accuracy for symmetric positive definite matrices.
void small_symmetric_eigenvalues(arma::mat a, arma::vec& values) {
  const arma::uword n = a.n_rows;
  for (int sweep = 0; sweep < 60; ++sweep) {
    double off = 0.0;
    double diag = 0.0;
    for (arma::uword p = 0; p < n; ++p) {
      diag += a.at(p, p) * a.at(p, p);
      for (arma::uword q = p + 1; q < n; ++q) off += a.at(p, q) * a.at(p, q);
    }
    if (!(off > 1e-34 * diag)) break;
    for (arma::uword p = 0; p + 1 < n; ++p) {
      for (arma::uword q = p + 1; q < n; ++q) {
        const double apq = a.at(p, q);
        if (apq == 0.0) continue;
        const double theta = (a.at(q, q) - a.at(p, p)) / (2.0 * apq);
        const double t = (theta >= 0.0 ? 1.0 : -1.0) /
                         (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (arma::uword k = 0; k < n; ++k) {
          const double akp = a.at(k, p);
          const double akq = a.at(k, q);
          a.at(k, p) = c * akp - s * akq;
          a.at(k, q) = s * akp + c * akq;
        }
        for (arma::uword k = 0; k < n; ++k) {
          const double apk = a.at(p, k);
          const double aqk = a.at(q, k);
          a.at(p, k) = c * apk - s * aqk;
          a.at(q, k) = s * apk + c * aqk;
        }
      }
    }
  }
  values = arma::sort(a.diag());
}
