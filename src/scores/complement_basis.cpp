#include "scores/complement_basis.h"

#include <algorithm>
#include <cmath>

#include "scores/bases.h"
#include "common/library_errors.h"

namespace {

constexpr double min_tail_eigen = 1e-6;

// Lower Cholesky factor of the r x r matrix a (column-major, in place); false when a
// pivot is not positive.
bool cholesky_in_place(arma::mat& a) {
  const arma::uword r = a.n_rows;
  for (arma::uword j = 0; j < r; ++j) {
    double d = a(j, j);
    for (arma::uword k = 0; k < j; ++k) d -= a(j, k) * a(j, k);
    if (!(d > 0.0)) return false;
    d = std::sqrt(d);
    a(j, j) = d;
    for (arma::uword i = j + 1; i < r; ++i) {
      double s = a(i, j);
      for (arma::uword k = 0; k < j; ++k) s -= a(i, k) * a(j, k);
      a(i, j) = s / d;
    }
  }
  return true;
}

// y = (L L')^-1 x.
void cholesky_solve(const arma::mat& l, const double* x, double* y) {
  const arma::uword r = l.n_rows;
  for (arma::uword i = 0; i < r; ++i) {
    double s = x[i];
    for (arma::uword k = 0; k < i; ++k) s -= l(i, k) * y[k];
    y[i] = s / l(i, i);
  }
  for (arma::uword i = r; i-- > 0;) {
    double s = y[i];
    for (arma::uword k = i + 1; k < r; ++k) s -= l(k, i) * y[k];
    y[i] = s / l(i, i);
  }
}

// g += v v' for the r-vector v.
void add_outer(arma::mat& g, const double* v) {
  const arma::uword r = g.n_rows;
  for (arma::uword b = 0; b < r; ++b) {
    for (arma::uword a = 0; a < r; ++a) g(a, b) += v[a] * v[b];
  }
}

}  // namespace

ComplementBasis::ComplementBasis(const arma::mat& N) { rebuild(N); }

void ComplementBasis::rebuild(const arma::mat& N) {
  n_ = N.n_rows;
  split_ = 0;
  n_tail_ = 0;
  orthonormalise_constraints(N);
  const arma::uword r = rank_;
  if (r == 0 && n_ > 0) {
    // Nothing to be orthogonal to: completion takes every unit vector, B = I.
    split_ = n_;
    rho_.ones(n_);
    return;
  }
  // The closed form describes projections against an orthonormal V. Re-orthogonalised
  // Gram-Schmidt delivers that to working precision even for nearly dependent columns;
  // should it not, the completion runs literally throughout.
  if (r >= n_ || !constraints_orthonormal()) {
    // With nothing left to span the literal completion fails with the library's message.
    complete_literally(0);
    return;
  }
  const arma::uword k = find_split();
  if (split_ > 0) form_closed_form(k);
  complete_literally(split_);
}

// Scans up from the bottom for the last row index whose tail Gram matrix has all its
// eigenvalues >= min_tail_eigen; by monotonicity every earlier index qualifies too. Sets
// split_ and leaves g_ = G_k; returns k.
arma::uword ComplementBasis::find_split() {
  const arma::uword r = rank_;
  g_.zeros(r, r);
  shifted_.set_size(r, r);
  arma::uword k = n_;
  bool found = false;
  for (;;) {
    shifted_ = g_;
    shifted_.diag() -= min_tail_eigen;
    if (cholesky_in_place(shifted_)) {
      found = true;
      break;
    }
    if (k == 0) break;
    --k;
    add_outer(g_, vt_.colptr(k));
  }
  split_ = found ? std::min(k, n_ - r) : 0;
  return k;
}

// g_ = G_k on entry. Brings it to G_split, well conditioned, inverts it once (Cholesky) and
// walks up. As row i joins, G_i = G_{i+1} + v_i v_i' and Sherman-Morrison gives
//   G_i^-1 = G_{i+1}^-1 - y_i y_i' / (1 + kappa_i),
// a rank-one downdate of the inverse; its rounding does not grow, since the map of an error
// E to (I - w v') E (I - v w') with w = y / (1 + kappa) has norm at most one.
void ComplementBasis::form_closed_form(arma::uword k) {
  const arma::uword r = rank_;
  while (k > split_) {
    --k;
    add_outer(g_, vt_.colptr(k));
  }
  shifted_ = g_;
  cholesky_in_place(shifted_);
  g_inv_.set_size(r, r);
  unit_.zeros(r);
  for (arma::uword a = 0; a < r; ++a) {
    unit_(a) = 1.0;
    cholesky_solve(shifted_, unit_.memptr(), g_inv_.colptr(a));
    unit_(a) = 0.0;
  }
  y_.set_size(r, split_);
  rho_.set_size(split_);
  double* gi = g_inv_.memptr();
  for (arma::uword i = split_; i-- > 0;) {
    const double* vi = vt_.colptr(i);
    double* yi = y_.colptr(i);
    double kappa = 0.0;
    for (arma::uword a = 0; a < r; ++a) {
      double s = 0.0;
      for (arma::uword b = 0; b < r; ++b) s += gi[a + r * b] * vi[b];
      yi[a] = s;
      kappa += vi[a] * s;
    }
    rho_(i) = 1.0 / std::sqrt(1.0 + kappa);
    const double f = 1.0 / (1.0 + kappa);
    for (arma::uword b = 0; b < r; ++b) {
      const double fb = f * yi[b];
      for (arma::uword a = 0; a < r; ++a) gi[a + r * b] -= yi[a] * fb;
    }
  }
}

// The constraint columns, orthonormalised exactly as the literal completion does it, into
// V', one row per kept column.
void ComplementBasis::orthonormalise_constraints(const arma::mat& N) {
  rank_ = orthonormalise_columns(N, vcols_);
  vt_.set_size(rank_, n_);
  for (arma::uword b = 0; b < rank_; ++b) {
    const double* q = vcols_.colptr(b);
    for (arma::uword i = 0; i < n_; ++i) vt_.at(b, i) = q[i];
  }
}

bool ComplementBasis::constraints_orthonormal() const {
  const arma::uword r = rank_;
  for (arma::uword a = 0; a < r; ++a) {
    for (arma::uword b = 0; b <= a; ++b) {
      double s = 0.0;
      for (arma::uword k = 0; k < n_; ++k) s += vt_(a, k) * vt_(b, k);
      if (std::fabs(s - (a == b ? 1.0 : 0.0)) > 1e-10) return false;
    }
  }
  return true;
}

// Literal completion with e_start, e_{start+1}, ...: two projections against everything
// taken so far, then the norm test with tolerance 1e-6.
void ComplementBasis::complete_literally(arma::uword start) {
  const arma::uword target = n_ - rank_;
  tail_.set_size(n_, target > split_ ? target - split_ : 0);
  n_tail_ = 0;
  col_.set_size(n_);
  for (arma::uword i = start; i < n_ && n_cols() < target; ++i) {
    col_.zeros();
    col_(i) = 1.0;
    for (int pass = 0; pass < 2; ++pass) {
      coef_v_ = vt_ * col_;
      project(col_, coef_b_);
      combine(coef_b_, back_);
      back_ += vt_.t() * coef_v_;
      col_ -= back_;
    }
    const double nu = arma::norm(col_);
    if (nu > 1e-6) tail_.col(n_tail_++) = col_ / nu;
  }
  if (n_cols() < target || target == 0) fail_column_range();
}

namespace {

// Zeroed accumulator of r doubles for the O(n r) sweeps: on the stack for the usual few
// constraint columns, on the heap beyond that.
struct RankScratch {
  double small[16];
  arma::vec big;
  double* zeros(arma::uword r) {
    double* p = small;
    if (r > 16) {
      big.set_size(r);
      p = big.memptr();
    }
    std::fill(p, p + r, 0.0);
    return p;
  }
};

}  // namespace

void ComplementBasis::project(const arma::vec& x, arma::vec& out) const {
  const arma::uword r = rank_;
  out.set_size(n_cols());
  if (r == 0) {
    out = x;  // B = I
    return;
  }
  // (B' x)_i = rho_i (x_i - y_i' sum_{k>i} v_k x_k) for the structured columns.
  if (split_ > 0) {
    RankScratch scratch;
    double* u = scratch.zeros(r);
    for (arma::uword i = n_; i-- > 0;) {
      const double xi = x(i);
      if (i < split_) {
        const double* yi = y_.colptr(i);
        double dot = 0.0;
        for (arma::uword a = 0; a < r; ++a) dot += yi[a] * u[a];
        out(i) = rho_(i) * (xi - dot);
      }
      const double* vi = vt_.colptr(i);
      for (arma::uword a = 0; a < r; ++a) u[a] += vi[a] * xi;
    }
  }
  if (n_tail_ > 0) out.tail(n_tail_) = tail_.head_cols(n_tail_).t() * x;
}

void ComplementBasis::combine(const arma::vec& c, arma::vec& out) const {
  const arma::uword r = rank_;
  out.set_size(n_);
  if (r == 0) {
    out = c;  // B = I
    return;
  }
  // (B c)_k = c_k rho_k [k < split] - v_k' sum_{i<k, i<split} c_i rho_i y_i.
  RankScratch scratch;
  double* p = scratch.zeros(r);
  for (arma::uword k = 0; k < n_; ++k) {
    const double* vk = vt_.colptr(k);
    double dot = 0.0;
    for (arma::uword a = 0; a < r; ++a) dot += vk[a] * p[a];
    double value = -dot;
    if (k < split_) {
      const double ck = c(k) * rho_(k);
      value += ck;
      const double* yk = y_.colptr(k);
      for (arma::uword a = 0; a < r; ++a) p[a] += ck * yk[a];
    }
    out(k) = value;
  }
  if (n_tail_ > 0) out += tail_.head_cols(n_tail_) * c.tail(n_tail_);
}

arma::mat ComplementBasis::dense() const {
  if (rank_ == 0) return arma::eye(n_, n_);
  arma::mat b(n_, n_cols(), arma::fill::zeros);
  const arma::uword r = rank_;
  for (arma::uword i = 0; i < split_; ++i) {
    const double* yi = y_.colptr(i);
    b(i, i) = rho_(i);
    for (arma::uword k = i + 1; k < n_; ++k) {
      const double* vk = vt_.colptr(k);
      double dot = 0.0;
      for (arma::uword a = 0; a < r; ++a) dot += vk[a] * yi[a];
      b(k, i) = -rho_(i) * dot;
    }
  }
  if (n_tail_ > 0) b.tail_cols(n_tail_) = tail_.head_cols(n_tail_);
  return b;
}
