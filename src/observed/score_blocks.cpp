// A genotype score column redrawn block by block: an O(I) per sweep alternative to the
// structured eigen-decomposition of the whole column's Bingham-von Mises-Fisher law, which
// costs O(I^2) and dominates an iteration once there are hundreds of genotypes.
//
// The rows are split at random into blocks; each block's coordinates are drawn from their
// law given every other coordinate (blocked Gibbs). Given the rows outside block B, the
// block x_B of the unit column orthogonal to the constraint columns C satisfies
// C_B' x_B = -C_{-B}' x_{-B} and |x_B|^2 = 1 - |x_{-B}|^2: an affine plane through p (the
// projection of x_B onto the span of C_B) cut with a sphere, so x_B = p + rho N v with
// N an orthonormal basis of the complement of C_B in the block, rho = |N' x_B| and v a
// unit vector. The uniform law on the column's sphere conditions to the uniform law on
// this small sphere (it is invariant under the rotations of span(N), which fix x_{-B} and
// C' x), so v has a small dense Bingham-von Mises-Fisher law, drawn with the package's
// dense sweep. With rho = 0 the block is a point and stays. The partition comes from the
// chain's own generator and does not depend on the state, so every block update, and
// their composition, leaves the column's law invariant. Each block keeps the constraints
// and the norm to rounding (C_B' N = 0, N orthonormal, v unit), so the column is not
// projected back afterwards: the checks of every stored draw see the geometry itself.
#include <cmath>
#include <vector>

#include "ammi/complement_eigen.h"
#include "ammi/draws.h"
#include "observed/observed_types.h"

namespace {

// Row blocks of a random partition of 0..n-1 into max(1, n / size) blocks of nearly equal
// size (n - 1 uniforms): the starts of the blocks in order, and the permuted rows.
void random_blocks(arma::uword n, arma::uword size, arma::uvec& rows,
                   std::vector<arma::uword>& starts) {
  rows.set_size(n);
  for (arma::uword i = 0; i < n; ++i) rows(i) = i;
  for (arma::uword i = n - 1; i > 0; --i) {
    arma::uword j = static_cast<arma::uword>(::unif_rand() * static_cast<double>(i + 1));
    if (j > i) j = i;
    std::swap(rows(i), rows(j));
  }
  const arma::uword count = std::max<arma::uword>(1, n / size);
  starts.assign(count + 1, 0);
  for (arma::uword b = 0; b < count; ++b) {
    starts[b + 1] = starts[b] + n / count + (b < n % count ? 1 : 0);
  }
}

// The small products below add their terms in the order of the library's (reference BLAS
// gemv and gemm, Armadillo's dot of short vectors), so that the draws do not depend on
// whether a block's law is formed here or by the library.
double short_dot(const double* a, const double* b, arma::uword n) {
  double even = 0.0;
  double odd = 0.0;
  arma::uword i = 0;
  for (; i + 1 < n; i += 2) {
    even += a[i] * b[i];
    odd += a[i + 1] * b[i + 1];
  }
  if (i < n) even += a[i] * b[i];
  return even + odd;
}

// out = m' v and out = m v for the small dense m.
void times_t(const arma::mat& m, const double* v, arma::vec& out) {
  out.set_size(m.n_cols);
  for (arma::uword c = 0; c < m.n_cols; ++c) {
    const double* col = m.colptr(c);
    double s = 0.0;
    for (arma::uword i = 0; i < m.n_rows; ++i) s += col[i] * v[i];
    out[c] = s;
  }
}
void times(const arma::mat& m, const double* v, arma::vec& out) {
  out.zeros(m.n_rows);
  for (arma::uword c = 0; c < m.n_cols; ++c) {
    const double t = v[c];
    const double* col = m.colptr(c);
    for (arma::uword i = 0; i < m.n_rows; ++i) out[i] += t * col[i];
  }
}

// s.eigenvalues and s.vectors (with the sign convention of complement_eigen.h) of the
// symmetric matrix whose upper triangle s.quad holds: small_symmetric_eigen(), or the
// library's divide-and-conquer routine where that does not settle.
void block_eigen(BlockScratch& s) {
  if (!small_symmetric_eigen(s.quad, s.eigenvalues, s.vectors, s.eigen)) {
    if (!arma::eig_sym(s.eigenvalues, s.vectors, arma::symmatu(s.quad))) {
      Rcpp::stop("eig_sym(): decomposition failed");
    }
  }
  fix_eigenvector_signs(s.vectors);
}

// One Gibbs sweep from the unit vector s.fibre.direction for the unit vector with density
// proportional to exp(c' v + v' A v), A in the upper triangle of s.quad, c in s.lin
// (draw_bvmf_vector without its allocations); the result in s.v.
void draw_block_direction(BlockScratch& s) {
  const arma::vec& x = s.fibre.direction;
  if (x.n_elem == 1) {
    s.v = draw_bvmf_vector(x, s.lin, arma::mat(1, 1, arma::fill::zeros));
    return;
  }
  block_eigen(s);
  times_t(s.vectors, x.memptr(), s.y);
  times_t(s.vectors, s.lin.memptr(), s.d);
  bvmf_slice_sweep(s.y, s.d, s.eigenvalues);
  times(s.vectors, s.y.memptr(), s.v);
}

// The block's law on its small sphere: v' A v + c' v is the log density of law on
// p + rho N v, up to a constant; A (upper triangle) into s.quad, c into s.lin. Returns
// t0 = u' x - rho (N' u_B)' v_now, the part of u' x the block does not move.
double block_law(const arma::uword* rows, const ScoreLaw& law, double ux, BlockScratch& s) {
  const BlockFibre& f = s.fibre;
  const arma::mat& n = f.basis;
  const arma::uword len = n.n_rows;
  const arma::uword p = n.n_cols;
  s.scaled.set_size(len, p);
  for (arma::uword c = 0; c < p; ++c) {
    for (arma::uword i = 0; i < len; ++i) s.scaled.at(i, c) = n.at(i, c) * law.quad(rows[i]);
  }
  s.quad.set_size(p, p);
  for (arma::uword c = 0; c < p; ++c) {
    for (arma::uword r = 0; r <= c; ++r) {
      double v = 0.0;
      for (arma::uword i = 0; i < len; ++i) v += n.at(i, r) * s.scaled.at(i, c);
      s.quad.at(r, c) = v;
    }
  }
  s.lin.set_size(p);
  const double twice = 2.0 * law.scale;
  for (arma::uword c = 0; c < p; ++c) {
    double a = 0.0;
    double b = 0.0;
    for (arma::uword i = 0; i < len; ++i) a += n.at(i, c) * law.lin(rows[i]);
    for (arma::uword i = 0; i < len; ++i) b += s.scaled.at(i, c) * f.centre(i);
    s.lin[c] = a - b * twice;
  }
  double t0 = 0.0;
  if (!law.u.is_empty()) {
    // (u' x)^2 with u' x = t0 + rho g' v, g = N' u_B.
    s.u.set_size(p);
    for (arma::uword c = 0; c < p; ++c) {
      double g = 0.0;
      for (arma::uword i = 0; i < len; ++i) g += n.at(i, c) * law.u(rows[i]);
      s.u[c] = g;
    }
    t0 = ux - f.radius * short_dot(s.u.memptr(), f.direction.memptr(), p);
    for (arma::uword c = 0; c < p; ++c) {
      for (arma::uword r = 0; r <= c; ++r) s.quad.at(r, c) += s.u[r] * s.u[c];
    }
    const double k = twice * t0;
    for (arma::uword c = 0; c < p; ++c) s.lin[c] -= s.u[c] * k;
  }
  const double k = -law.scale * f.radius * f.radius;
  for (arma::uword c = 0; c < p; ++c) {
    for (arma::uword r = 0; r <= c; ++r) s.quad.at(r, c) *= k;
    s.lin[c] *= f.radius;
  }
  return t0;
}

// One block update of x under the law of ScoreLaw; ux = u' x is kept current.
void draw_score_block(const arma::mat& constraints, const arma::uword* rows, arma::uword len,
                      const ScoreLaw& law, arma::vec& x, double& ux, BlockScratch& s) {
  s.constraints_b.set_size(len, constraints.n_cols);
  s.x_b.set_size(len);
  for (arma::uword i = 0; i < len; ++i) {
    for (arma::uword c = 0; c < constraints.n_cols; ++c) {
      s.constraints_b.at(i, c) = constraints.at(rows[i], c);
    }
    s.x_b(i) = x(rows[i]);
  }
  BlockFibre& f = s.fibre;
  score_block_fibre(s.constraints_b, s.x_b, f);
  if (!(f.radius > 0.0)) return;
  block_law(rows, law, ux, s);
  draw_block_direction(s);
  const arma::uword p = f.basis.n_cols;
  times(f.basis, s.v.memptr(), s.y);
  for (arma::uword i = 0; i < len; ++i) x(rows[i]) = f.centre(i) + s.y(i) * f.radius;
  if (!law.u.is_empty()) {
    s.d.set_size(p);
    for (arma::uword c = 0; c < p; ++c) s.d[c] = s.v[c] - f.direction[c];
    ux += f.radius * short_dot(s.u.memptr(), s.d.memptr(), p);
  }
}

}  // namespace

void sweep_score_blocks(const arma::mat& constraints, const ScoreLaw& law, arma::uword size,
                        int passes, arma::vec& x, BlockScratch& s) {
  const arma::uword n = x.n_elem;
  double ux = law.u.is_empty() ? 0.0 : arma::dot(law.u, x);
  for (int pass = 0; pass < passes; ++pass) {
    random_blocks(n, size, s.order, s.starts);
    for (arma::uword b = 0; b + 1 < s.starts.size(); ++b) {
      draw_score_block(constraints, s.order.memptr() + s.starts[b],
                       s.starts[b + 1] - s.starts[b], law, x, ux, s);
    }
  }
}
