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

#include "ammi/bases.h"
#include "ammi/draws.h"
#include "observed/observed_types.h"

void score_block_fibre(const arma::mat& constraints_b, const arma::vec& x_b, BlockFibre& f) {
  const arma::uword n = constraints_b.n_rows;
  const arma::uword m = constraints_b.n_cols;
  // Householder QR: with C_B of full column rank, the trailing columns of Q span its
  // complement. Otherwise (a block where the constraints are dependent) Gram-Schmidt on
  // [C_B, I] keeps the directions C_B does not span.
  arma::mat q;
  arma::mat r;
  bool full = m < n && arma::qr(q, r, constraints_b);
  for (arma::uword c = 0; full && c < m; ++c) {
    full = std::fabs(r(c, c)) > 1e-8 * arma::norm(constraints_b.col(c));
  }
  if (full) {
    f.basis = q.tail_cols(n - m);
  } else {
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
  const arma::vec y = f.basis.t() * x_b;
  f.radius = arma::norm(y);
  f.centre = x_b - f.basis * y;
  f.direction = f.radius > 0.0 ? arma::vec(y / f.radius) : arma::vec(y.n_elem, arma::fill::zeros);
}

namespace {

// Row blocks of a random partition of 0..n-1 into max(1, n / size) blocks of nearly equal
// size (n - 1 uniforms): the starts of the blocks in order, and the permuted rows.
void random_blocks(arma::uword n, arma::uword size, arma::uvec& rows,
                   std::vector<arma::uword>& starts) {
  rows = arma::regspace<arma::uvec>(0, n - 1);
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

// One block update of x under the law of ScoreLaw; ux = u' x is kept current.
void draw_score_block(const arma::mat& constraints, const arma::uvec& rows, const ScoreLaw& law,
                      arma::vec& x, double& ux, BlockFibre& f) {
  const arma::vec x_b = x.elem(rows);
  score_block_fibre(constraints.rows(rows), x_b, f);
  if (!(f.radius > 0.0)) return;
  const double rho = f.radius;
  const arma::mat& n = f.basis;
  const arma::mat nd = n.each_col() % law.quad.elem(rows);
  // v' A v + c' v is the log density of law on p + rho N v, up to a constant.
  arma::mat a = n.t() * nd;
  arma::vec c = n.t() * law.lin.elem(rows) - (2.0 * law.scale) * (nd.t() * f.centre);
  arma::vec g;
  if (!law.u.is_empty()) {
    // (u' x)^2 with u' x = t0 + rho g' v.
    g = n.t() * law.u.elem(rows);
    const double t0 = ux - rho * arma::dot(g, f.direction);
    a += g * g.t();
    c -= (2.0 * law.scale * t0) * g;
  }
  a *= -law.scale * rho * rho;
  c *= rho;
  const arma::vec v = draw_bvmf_vector(f.direction, c, arma::symmatu(a));
  x.elem(rows) = f.centre + rho * (n * v);
  if (!law.u.is_empty()) ux += rho * arma::dot(g, v - f.direction);
}

}  // namespace

void sweep_score_blocks(const arma::mat& constraints, const ScoreLaw& law, arma::uword size,
                        int passes, arma::vec& x, BlockFibre& f) {
  const arma::uword n = x.n_elem;
  double ux = law.u.is_empty() ? 0.0 : arma::dot(law.u, x);
  arma::uvec rows;
  std::vector<arma::uword> starts;
  for (int pass = 0; pass < passes; ++pass) {
    random_blocks(n, size, rows, starts);
    for (arma::uword b = 0; b + 1 < starts.size(); ++b) {
      draw_score_block(constraints, rows.subvec(starts[b], starts[b + 1] - 1), law, x, ux, f);
    }
  }
}
