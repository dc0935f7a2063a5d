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
// t is drawn by slice sampling with the shrinking bracket on (-1, 1) (shrink_slice()).
#include <cmath>

#include "scores/bases.h"
#include "scores/draws.h"
#include "observed/observed_types.h"

namespace {

// The conditional law of t along one direction: g(t) above, from the parts of the law on
// the plane of u and w (the quadratic parts already multiplied by the law's scale).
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

// A new t from the law, starting at t0 (1 - t0^2 = a0 > 0).
double slice_along(const CoordinateLaw& law, double t0, double a0) {
  const auto log_density = [&law](double t) {
    const double a = 1.0 - t * t;
    return a > 0.0 ? law.log_density(t, a) : R_NegInf;
  };
  return shrink_slice(log_density, t0, law.log_density(t0, a0) - ::exp_rand());
}

// The column and its running totals during one sweep.
class AmbientColumn {
 public:
  AmbientColumn(const arma::mat& basis, const arma::vec& quad, const arma::vec& lin,
                double scale, arma::vec& r)
      : c_(basis), quad_(quad), lin_(lin), scale_(scale), r_(r),
        power_((static_cast<double>(basis.n_rows - basis.n_cols) - 3.0) / 2.0),
        cb_(basis.t() * lin), cdc_(basis.t() * (basis.each_col() % quad)),
        g_(basis.n_cols, arma::fill::zeros), cj_(basis.n_cols) {}

  // Starts from x projected onto the complement and normalised (x is there to rounding).
  void start(const arma::vec& x) {
    r_ = x - c_ * (c_.t() * x);
    r_ /= arma::norm(r_);
    sigma_ = 1.0;
    g_.zeros();
    h_ = c_.t() * (quad_ % r_);
    by_ = arma::dot(lin_, r_);
    ydy_ = arma::dot(quad_ % r_, r_);
  }

  // Redraws t along u_j; skips a direction (nearly) in the span of the constraints and a
  // column (nearly) equal to +-u_j, where w is not defined.
  void move(arma::uword j) {
    for (arma::uword k = 0; k < cj_.n_elem; ++k) cj_(k) = c_(j, k);
    const double norm2 = 1.0 - arma::dot(cj_, cj_);
    if (norm2 < 1e-10) return;
    const double nj = std::sqrt(norm2);
    const double yj = sigma_ * r_(j) - arma::dot(cj_, g_);
    const double t0 = yj / nj;  // u_j' y = y_j / nj, as C' y = 0
    const double a0 = 1.0 - t0 * t0;
    if (a0 < 1e-14) return;
    const double r0 = std::sqrt(a0);
    const arma::vec cdc_cj = cdc_ * cj_;
    const double bu = (lin_(j) - arma::dot(cj_, cb_)) / nj;
    const double udy = (quad_(j) * yj - arma::dot(cj_, h_)) / nj;
    const double udu = (quad_(j) * (1.0 - 2.0 * (1.0 - norm2)) + arma::dot(cj_, cdc_cj)) / norm2;
    const double udw = (udy - t0 * udu) / r0;
    const double wdw = (ydy_ - 2.0 * t0 * udy + t0 * t0 * udu) / a0;
    const double bw = (by_ - t0 * bu) / r0;
    const CoordinateLaw law{bu, bw, scale_ * udu, scale_ * udw, scale_ * wdw, power_};
    const double t1 = slice_along(law, t0, a0);
    const double r1 = std::sqrt(std::max(1.0 - t1 * t1, 0.0));
    // y <- (r1 / r0) y + step (e_j - C c_j)
    const double shrink = r1 / r0;
    const double step = (t1 - shrink * t0) / nj;
    by_ = t1 * bu + r1 * bw;
    ydy_ = t1 * t1 * udu + 2.0 * t1 * r1 * udw + r1 * r1 * wdw;
    h_ = shrink * h_ + step * (quad_(j) * cj_ - cdc_cj);
    g_ = shrink * g_ + step * cj_;
    sigma_ *= shrink;
    if (!(sigma_ > 1e-150 && sigma_ < 1e150)) {
      // Fold the common factor in before it under- or overflows.
      r_ *= sigma_;
      sigma_ = 1.0;
    }
    r_(j) += step / sigma_;
  }

  // The column, back on the complement's unit sphere to rounding.
  void finish(arma::vec& x) const {
    x = sigma_ * r_ - c_ * g_;
    x -= c_ * (c_.t() * x);
    x /= arma::norm(x);
  }

 private:
  const arma::mat& c_;
  const arma::vec& quad_;
  const arma::vec& lin_;
  const double scale_;
  arma::vec& r_;
  const double power_;
  const arma::vec cb_;   // C' b
  const arma::mat cdc_;  // C' D C
  arma::vec g_;
  arma::vec cj_;         // row j of C
  arma::vec h_;          // C' D y
  double sigma_ = 1.0;
  double by_ = 0.0;      // b' y
  double ydy_ = 0.0;     // y' D y
};

}  // namespace

bool sweep_ambient_coordinates(const arma::mat& constraints, const arma::vec& quad,
                               const arma::vec& lin, double scale, arma::vec& x,
                               AmbientScratch& s) {
  const arma::uword n = x.n_elem;
  const arma::uword c = orthonormalise_columns(constraints, s.basis);
  if (c + 2 > n || !quad.is_finite() || !lin.is_finite() || !std::isfinite(scale)) return false;
  s.basis.resize(n, c);
  AmbientColumn column(s.basis, quad, lin, scale, s.r);
  column.start(x);
  for (arma::uword j = 0; j < n; ++j) column.move(j);
  column.finish(x);
  return true;
}
