// The fibre of one block of a genotype score column (see score_blocks.cpp): an orthonormal
// basis N of the complement of the block's constraint rows C_B, and the centre and radius
// of the small sphere the block can move on.
//
// A block has about ten rows and three or four constraint columns, and there are hundreds
// of blocks per sweep: a library QR spends most of its time in calls, workspace and
// dispatch. The Householder QR is written out here with the reference LAPACK conventions
// (the reflector of Golub and Van Loan 2013, section 5.1.3, with beta = -sign(alpha) |x|,
// tau = (beta - alpha) / beta, v scaled by 1 / (alpha - beta)) and its products applied to
// the unit vectors in the same order as the library's explicit Q, every sum taken in the
// same order: the basis is the same to the last bit, signs and order of the columns
// included. Norms outside the range where they are plain square roots of sums of squares
// (entries below 2^-511 or above 2^486, where the library rescales) fall back to the
// library QR, as do rank-deficient blocks (Gram-Schmidt on [C_B, I]).
#include <cmath>
#include <vector>

#include "ammi/bases.h"
#include "observed/observed_types.h"

namespace {

constexpr double fibre_small = 0x1p-511;  // below: the library's norm rescales
constexpr double fibre_big = 0x1p486;     // above: likewise

// sqrt(sum x_i^2) summed in order; false where the library norm would rescale.
bool plain_norm(const double* x, arma::uword n, double& out) {
  double s = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    const double ax = std::fabs(x[i]);
    if (ax != 0.0 && !(ax >= fibre_small && ax <= fibre_big)) return false;
    s += ax * ax;
  }
  out = std::sqrt(s);
  return true;
}

// sqrt(x^2 + y^2) without overflow, as the library forms it.
double hypot_lapack(double x, double y) {
  const double w = std::max(std::fabs(x), std::fabs(y));
  const double z = std::min(std::fabs(x), std::fabs(y));
  if (z == 0.0 || w > std::numeric_limits<double>::max()) return w;
  return w * std::sqrt(1.0 + (z / w) * (z / w));
}

// Householder QR of the n x m block a (m < n) in place: R on and above the diagonal, the
// reflectors' vectors below it (their leading 1 implied), their factors in tau. False
// where a norm leaves the plain range.
bool householder_qr(arma::mat& a, arma::vec& tau) {
  const arma::uword n = a.n_rows;
  const arma::uword m = a.n_cols;
  tau.set_size(m);
  const double safe_min =
      std::numeric_limits<double>::min() / (0.5 * std::numeric_limits<double>::epsilon());
  for (arma::uword i = 0; i < m; ++i) {
    double* v = a.colptr(i) + i;
    const arma::uword len = n - i;
    double xnorm = 0.0;
    if (!plain_norm(v + 1, len - 1, xnorm)) return false;
    tau(i) = 0.0;
    if (len > 1 && xnorm != 0.0) {
      const double alpha = v[0];
      const double beta = -std::copysign(hypot_lapack(alpha, xnorm), alpha);
      if (std::fabs(beta) < safe_min) return false;
      tau(i) = (beta - alpha) / beta;
      const double scale = 1.0 / (alpha - beta);
      for (arma::uword r = 1; r < len; ++r) v[r] = scale * v[r];
      v[0] = beta;
    }
    if (tau(i) == 0.0) continue;
    // The trailing columns times H_i = I - tau v v'.
    for (arma::uword j = i + 1; j < m; ++j) {
      double* c = a.colptr(j) + i;
      double w = c[0];
      for (arma::uword r = 1; r < len; ++r) w += c[r] * v[r];
      if (w == 0.0) continue;
      const double t = -tau(i) * w;
      c[0] += t;
      for (arma::uword r = 1; r < len; ++r) c[r] += v[r] * t;
    }
  }
  return true;
}

// Column j of Q = H_0 ... H_{m-1}, j >= m, into out: e_j with the reflectors applied from
// the last to the first.
void householder_column(const arma::mat& a, const arma::vec& tau, arma::uword j, double* out) {
  const arma::uword n = a.n_rows;
  for (arma::uword r = 0; r < n; ++r) out[r] = 0.0;
  out[j] = 1.0;
  for (arma::uword i = a.n_cols; i-- > 0;) {
    if (tau(i) == 0.0) continue;
    const double* v = a.colptr(i);
    double w = out[i];
    for (arma::uword r = i + 1; r < n; ++r) w += out[r] * v[r];
    if (w == 0.0) continue;
    const double t = -tau(i) * w;
    out[i] += t;
    for (arma::uword r = i + 1; r < n; ++r) out[r] += v[r] * t;
  }
}

// The complement basis by the written-out QR; false where it does not apply (then the
// caller takes the library's way).
bool complement_by_reflectors(const arma::mat& constraints_b, BlockFibre& f) {
  const arma::uword n = constraints_b.n_rows;
  const arma::uword m = constraints_b.n_cols;
  if (m >= n) return false;
  f.qr = constraints_b;
  if (!householder_qr(f.qr, f.tau)) return false;
  for (arma::uword c = 0; c < m; ++c) {
    const arma::vec col(const_cast<double*>(constraints_b.colptr(c)), n, false, true);
    if (!(std::fabs(f.qr(c, c)) > 1e-8 * arma::norm(col))) return false;
  }
  f.basis.set_size(n, n - m);
  for (arma::uword j = m; j < n; ++j) householder_column(f.qr, f.tau, j, f.basis.colptr(j - m));
  return true;
}

// The library's way: its QR where C_B has full column rank, Gram-Schmidt on [C_B, I]
// (which keeps the directions C_B does not span) where it does not.
void complement_by_library(const arma::mat& constraints_b, BlockFibre& f) {
  const arma::uword n = constraints_b.n_rows;
  const arma::uword m = constraints_b.n_cols;
  arma::mat q;
  arma::mat r;
  bool full = m < n && arma::qr(q, r, constraints_b);
  for (arma::uword c = 0; full && c < m; ++c) {
    full = std::fabs(r(c, c)) > 1e-8 * arma::norm(constraints_b.col(c));
  }
  if (full) {
    f.basis = q.tail_cols(n - m);
    return;
  }
  arma::mat span(n, m + n);
  span.head_cols(m) = constraints_b;
  span.tail_cols(n).eye();
  std::vector<arma::uword> kept;
  const arma::uword total = orthonormalise_columns(span, q, &kept);
  arma::uword rank = 0;
  for (arma::uword c : kept) rank += c < m ? 1 : 0;
  // No direction left (a block no larger than its constraints): the block is a point.
  f.basis = total > rank ? arma::mat(q.cols(rank, total - 1)) : arma::mat(n, 0);
}

}  // namespace

void score_block_fibre(const arma::mat& constraints_b, const arma::vec& x_b, BlockFibre& f) {
  if (!complement_by_reflectors(constraints_b, f)) complement_by_library(constraints_b, f);
  const arma::mat& b = f.basis;
  const arma::uword n = b.n_rows;
  const arma::uword p = b.n_cols;
  // y = N' x_b and the centre x_b - N y, each sum in the order of the library's products.
  f.coords.set_size(p);
  for (arma::uword c = 0; c < p; ++c) {
    const double* col = b.colptr(c);
    double s = 0.0;
    for (arma::uword i = 0; i < n; ++i) s += col[i] * x_b[i];
    f.coords[c] = s;
  }
  f.radius = arma::norm(f.coords);
  f.centre.set_size(n);
  for (arma::uword i = 0; i < n; ++i) {
    double s = 0.0;
    for (arma::uword c = 0; c < p; ++c) s += f.coords[c] * b.at(i, c);
    f.centre[i] = x_b[i] - s;
  }
  f.direction.set_size(p);
  for (arma::uword c = 0; c < p; ++c) {
    f.direction[c] = f.radius > 0.0 ? f.coords[c] / f.radius : 0.0;
  }
}
