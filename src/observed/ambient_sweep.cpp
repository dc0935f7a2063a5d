// A score column redrawn coordinate by coordinate in the ambient basis: an O(n c^2)
// alternative (c constraint columns) to the eigen-decomposition of the column's quadratic
// form restricted to the complement of its constraints, which costs O(c n^2) per term and
// dominated an iteration with several terms and tens of environments.
//
// The column y is a unit vector of the complement S of the constraint columns C
// (orthonormalised, c of them; m = n - c dimensions). For any fixed unit vector u of S,
// y = t u + sqrt(1 - t^2) w with w a unit vector of S orthogonal to u, and the uniform law
// on the unit sphere of S is (1 - t^2)^((m - 3) / 2) dt dw; so redrawing t given w from
//   g(t) = ((m - 3) / 2) log(1 - t^2) + log f(t u + sqrt(1 - t^2) w)
// leaves the law f invariant, whatever u is (the move of Hoff 2009, who takes u along the
// eigenvectors of the quadratic form; any fixed frame serves). Here u_j is the projection
// of the ambient unit vector e_j onto S, normalised. The quadratic form diag(quad) is
// diagonal in that frame up to the constraints' small coupling, so a sweep over
// j = 1..n moves the column about as far as a sweep in the eigenbasis, and every number a
// move needs comes from running totals in O(c^2): y = sigma r - C g is kept with a lazy
// common factor sigma, and b' y, y' D y and C' D y are updated with each move.
// t is drawn by slice sampling with the shrinking bracket on (-1, 1) (Neal 2003).
#include <cmath>

#include "ammi/bases.h"
#include "observed/observed_types.h"

namespace {

// The conditional law of t along one direction: g(t) above, from the parts of the law on
// the plane of u and w.
struct CoordinateLaw {
  double bu;     // b' u
  double bw;     // b' w
  double udu;    // scale u' D u
  double udw;    // scale u' D w
  double wdw;    // scale w' D w
  double power;  // (m - 3) / 2
  double log_density(double t, double a) const {
    const double r = std::sqrt(a);
    return power * std::log(a) + t * bu + r * bw - (t * t * udu + 2.0 * t * r * udw + a * wdw);
  }
};

// A new t from the law, starting at t0 (1 - t0^2 = a0 > 0); keeps t0 when 200 trials all
// fail.
double slice_along(const CoordinateLaw& law, double t0, double a0) {
  const double level = law.log_density(t0, a0) - ::exp_rand();
  double lo = -1.0;
  double hi = 1.0;
  for (int trial = 0; trial < 200; ++trial) {
    const double t = lo + (hi - lo) * ::unif_rand();
    const double a = 1.0 - t * t;
    if (a > 0.0 && law.log_density(t, a) > level) return t;
    if (t < t0) {
      lo = t;
    } else {
      hi = t;
    }
  }
  return t0;
}

}  // namespace

bool sweep_ambient_coordinates(const arma::mat& constraints, const arma::vec& quad,
                               const arma::vec& lin, double scale, arma::vec& x,
                               AmbientScratch& s) {
  const arma::uword n = x.n_elem;
  const arma::uword c = orthonormalise_columns(constraints, s.basis);
  if (c + 2 > n || !quad.is_finite() || !lin.is_finite() || !std::isfinite(scale)) return false;
  const arma::mat basis = s.basis.head_cols(c);
  const double power = (static_cast<double>(n - c) - 3.0) / 2.0;
  const arma::vec cb = basis.t() * lin;
  const arma::mat cdc = basis.t() * (basis.each_col() % quad);
  // y = sigma r - C g, starting on the sphere of S.
  arma::vec& r = s.r;
  r = x - basis * (basis.t() * x);
  r /= arma::norm(r);
  double sigma = 1.0;
  arma::vec g(c, arma::fill::zeros);
  arma::vec h = basis.t() * (quad % r);  // C' D y
  double by = arma::dot(lin, r);
  double ydy = arma::dot(quad % r, r);
  arma::vec cj(c);
  for (arma::uword j = 0; j < n; ++j) {
    for (arma::uword k = 0; k < c; ++k) cj(k) = basis(j, k);
    const double norm2 = 1.0 - arma::dot(cj, cj);
    if (norm2 < 1e-10) continue;  // e_j (nearly) in the span of the constraints
    const double nj = std::sqrt(norm2);
    const double yj = sigma * r(j) - arma::dot(cj, g);
    const double t0 = yj / nj;
    const double a0 = 1.0 - t0 * t0;
    if (a0 < 1e-14) continue;
    const double r0 = std::sqrt(a0);
    const arma::vec cdc_cj = cdc * cj;
    const double bu = (lin(j) - arma::dot(cj, cb)) / nj;
    const double udy = (quad(j) * yj - arma::dot(cj, h)) / nj;
    const double udu = (quad(j) * (1.0 - 2.0 * (1.0 - norm2)) + arma::dot(cj, cdc_cj)) / norm2;
    const double udw = (udy - t0 * udu) / r0;
    const double wdw = (ydy - 2.0 * t0 * udy + t0 * t0 * udu) / a0;
    const CoordinateLaw law{bu, (by - t0 * bu) / r0, scale * udu, scale * udw, scale * wdw,
                            power};
    const double t1 = slice_along(law, t0, a0);
    const double r1 = std::sqrt(std::max(1.0 - t1 * t1, 0.0));
    // y <- (r1 / r0) y + beta u_j, u_j = (e_j - C c_j) / nj.
    const double shrink = r1 / r0;
    const double step = (t1 - shrink * t0) / nj;
    by = t1 * bu + r1 * law.bw;
    ydy = t1 * t1 * udu + 2.0 * t1 * r1 * udw + r1 * r1 * wdw;
    h = shrink * h + step * (quad(j) * cj - cdc_cj);
    g = shrink * g + step * cj;
    sigma *= shrink;
    if (!(sigma > 1e-150 && sigma < 1e150)) {
      // Fold the common factor in before it under- or overflows.
      r *= sigma;
      sigma = 1.0;
    }
    r(j) += step / sigma;
  }
  x = sigma * r - basis * g;
  x -= basis * (basis.t() * x);
  x /= arma::norm(x);
  return true;
}
