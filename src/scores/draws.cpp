#include "scores/draws.h"

#include "scores/complement_eigen.h"
#include "common/interrupt.h"

#include <cmath>
#include <limits>

namespace {

// Both rejection samplers accept a trial with probability well above one half for every
// concentration they can represent. A run of this many rejections therefore means that
// the test can never pass (a concentration too large for double arithmetic), and the run
// is ended instead of spinning forever.
constexpr long max_rejections = 1000000;

void check_concentration(double kappa, const char* law) {
  if (!std::isfinite(kappa)) {
    Rcpp::stop(
        "the %s concentration is not finite (error variances or prior variances not "
        "positive and finite?)",
        law);
  }
}

[[noreturn]] void stop_too_concentrated(double kappa, const char* law) {
  Rcpp::stop("the %s concentration %g is too large to sample in double precision", law, kappa);
}

}  // namespace

double draw_truncated_normal(double mean, double sd, double lower, double upper) {
  const double a = (lower - mean) / sd;
  const double b = (upper - mean) / sd;
  // When the interval lies above the mean, upper-tail probabilities keep their precision;
  // otherwise lower-tail ones do. The inversion starts from the smaller of the two tail
  // probabilities of the interval's ends.
  const int lower_tail = a > 0.0 ? 0 : 1;
  const double pa = R::pnorm(a, 0.0, 1.0, lower_tail, 0);
  const double pb = R::pnorm(b, 0.0, 1.0, lower_tail, 0);
  const double d = lower_tail ? pb - pa : pa - pb;
  if (d > 0.0) {
    const double u = ::unif_rand();
    return mean + sd * R::qnorm((lower_tail ? pa : pb) + d * u, 0.0, 1.0, lower_tail, 0);
  }
  // Far tail (or an inverted interval): beyond the bound the normal density decays like
  // exp(-|z| x) to first order, so an exponential step from that bound serves.
  const double e = ::exp_rand();
  return lower_tail ? upper + sd * e / b : lower + sd * e / a;
}

// Best, D. J. and Fisher, N. I. (1979). Efficient simulation of the von Mises
// distribution. Applied Statistics 28, 152-157.
double draw_von_mises(double mu, double kappa) {
  check_concentration(kappa, "von Mises");
  if (!(kappa > 0.0)) Rcpp::stop("the von Mises concentration must be positive, not %g", kappa);
  const double tau = 1.0 + std::sqrt(1.0 + 4.0 * kappa * kappa);
  const double rho = (tau - std::sqrt(2.0 * tau)) / (2.0 * kappa);
  const double r = (1.0 + rho * rho) / (2.0 * rho);
  // r rounds to 1 once kappa passes about 5e15; then c is 0 in every trial.
  if (!(r > 1.0)) stop_too_concentrated(kappa, "von Mises");
  double f = 0.0;
  WorkCounter work;
  for (long trial = 0;; ++trial) {
    if (trial == max_rejections) stop_too_concentrated(kappa, "von Mises");
    work.tick();
    const double u1 = ::unif_rand();
    const double u2 = ::unif_rand();
    const double z = std::cos(M_PI * u1);
    f = (1.0 + r * z) / (r + z);
    const double c = kappa * (r - f);
    if (c * (2.0 - c) - u2 > 0.0) break;
    if (std::log(c / u2) + 1.0 - c >= 0.0) break;
  }
  const double u3 = ::unif_rand();
  return u3 > 0.5 ? mu + std::acos(f) : mu - std::acos(f);
}

// Wood, A. T. A. (1994). Simulation of the von Mises Fisher distribution. Communications
// in Statistics - Simulation and Computation 23, 157-164.
arma::vec draw_vmf_vector(const arma::vec& theta) {
  const arma::uword p = theta.n_elem;
  if (p == 0) return arma::vec();
  if (p == 1) {
    // The sphere is {-1, +1}: P(+1) = e^t / (e^t + e^-t) = plogis(2 t).
    const double u = ::unif_rand();
    const double prob = R::plogis(2.0 * theta(0), 0.0, 1.0, 1, 0);
    return arma::vec{u < prob ? 1.0 : -1.0};
  }
  const double kappa = arma::norm(theta);
  check_concentration(kappa, "von Mises-Fisher");
  if (kappa < 1e-12) {
    arma::vec z(p);
    for (arma::uword i = 0; i < p; ++i) z(i) = ::norm_rand();
    return z / arma::norm(z);
  }
  const arma::vec m = theta / kappa;
  const double e = static_cast<double>(p) - 1.0;
  const double b = e / (std::sqrt(4.0 * kappa * kappa + e * e) + 2.0 * kappa);
  const double x0 = (1.0 - b) / (1.0 + b);
  // Once 1 - b rounds to 1 (kappa beyond about 1e16 (p - 1)), W is 1 in every trial and
  // the acceptance test is NaN.
  if (1.0 - b == 1.0) stop_too_concentrated(kappa, "von Mises-Fisher");
  const double c = kappa * x0 + e * std::log(1.0 - x0 * x0);
  double w = 0.0;
  WorkCounter work;
  for (long trial = 0;; ++trial) {
    if (trial == max_rejections) stop_too_concentrated(kappa, "von Mises-Fisher");
    work.tick();
    const double z = R::rbeta(e / 2.0, e / 2.0);
    w = (1.0 - (1.0 + b) * z) / (1.0 - (1.0 - b) * z);
    const double u = ::unif_rand();
    if (kappa * w + e * std::log(1.0 - x0 * w) - c >= std::log(u)) break;
  }
  arma::vec v(p);
  for (arma::uword i = 0; i < p; ++i) v(i) = ::norm_rand();
  v -= arma::dot(v, m) * m;
  v /= arma::norm(v);
  return w * m + std::sqrt(std::max(1.0 - w * w, 0.0)) * v;
}

// Coordinate-wise slice sampling (Neal 2003, with the shrinking bracket) in the eigenbasis
// of A, where the quadratic term separates: y' A y = sum of l_i y_i^2. Moving one
// coordinate t and rescaling the others to keep the unit norm gives the conditional log
// density g(t) below, with the Jacobian of the rescaling in the h log(1 - t^2) term.
//
// The sums over the other coordinates come from running totals of the whole vector, and
// the rescaling of the others is one common factor applied lazily (y = scale * r), so a
// pass costs O(m). Where the moving coordinate carries most of the mass (y_i^2 > 1/2) its
// share would cancel against the total, and the sums are formed directly instead.
namespace {

// Slice sampling of one coordinate y_i given the sums of the other coordinates,
// S = sum_{j != i} l_j y_j^2 / s and T = sum_{j != i} d_j y_j / q, with s = 1 - y_i^2 and
// q = sqrt(s). Returns the new value t and sets a = 1 - t^2; keeps y_i when 200 trials all
// fail.
double slice_coordinate(double yi, double s, double q, double big_s, double big_t, double li,
                        double di, double h, double& a) {
  const double level =
      li * yi * yi + s * big_s + di * yi + q * big_t + h * std::log(s) - ::exp_rand();
  const auto log_density = [&](double t) {
    const double aa = 1.0 - t * t;
    if (aa < 0.0) return R_NegInf;
    return aa * big_s + li * t * t + di * t + std::sqrt(aa) * big_t + h * std::log(aa);
  };
  const double t = shrink_slice(log_density, yi, level);
  a = 1.0 - t * t;  // s when y_i is kept: the caller forms s the same way
  return t;
}

}  // namespace

void bvmf_slice_sweep(arma::vec& y, const arma::vec& d, const arma::vec& l) {
  const arma::uword m = y.n_elem;
  const double h = (static_cast<double>(m) - 3.0) / 2.0;
  double* r = y.memptr();
  const double* pl = l.memptr();
  const double* pd = d.memptr();
  double scale = 1.0;
  double sum_l = 0.0;
  double sum_d = 0.0;
  for (arma::uword j = 0; j < m; ++j) {
    sum_l += pl[j] * r[j] * r[j];
    sum_d += pd[j] * r[j];
  }
  for (arma::uword i = 0; i < m; ++i) {
    const double yi = scale * r[i];
    const double s = 1.0 - yi * yi;
    if (s < 1e-14) continue;
    const double q = std::sqrt(s);
    double rest_l = 0.0;
    double rest_d = 0.0;
    if (yi * yi > 0.5) {
      for (arma::uword j = 0; j < m; ++j) {
        if (j == i) continue;
        const double yj = scale * r[j];
        rest_l += pl[j] * yj * yj;
        rest_d += pd[j] * yj;
      }
    } else {
      rest_l = sum_l - pl[i] * yi * yi;
      rest_d = sum_d - pd[i] * yi;
    }
    double a = s;
    const double t = slice_coordinate(yi, s, q, rest_l / s, rest_d / q, pl[i], pd[i], h, a);
    const double f = std::sqrt(std::max(a, 0.0)) / q;
    sum_l = f * f * rest_l + pl[i] * t * t;
    sum_d = f * rest_d + pd[i] * t;
    scale *= f;
    if (!(scale > 1e-150 && scale < 1e150)) {
      // Fold the common factor in before it under- or overflows (or after it became 0).
      for (arma::uword j = 0; j < m; ++j) r[j] *= scale;
      scale = 1.0;
    }
    r[i] = t / scale;
  }
  for (arma::uword j = 0; j < m; ++j) r[j] *= scale;
  y /= arma::norm(y);
}

arma::vec draw_bvmf_vector(const arma::vec& x, const arma::vec& c, const arma::mat& A) {
  const arma::uword m = x.n_elem;
  if (m == 1) {
    const double u = ::unif_rand();
    const double prob = R::plogis(2.0 * c(0), 0.0, 1.0, 1, 0);
    return arma::vec{u < prob ? 1.0 : -1.0};
  }
  arma::vec l;
  arma::mat E;
  arma::eig_sym(l, E, A);
  // A failed decomposition leaves E empty, and this product reports it.
  arma::vec y = E.t() * x;
  fix_eigenvector_signs(E);
  y = E.t() * x;
  const arma::vec d = E.t() * c;
  bvmf_slice_sweep(y, d, l);
  return E * y;
}
