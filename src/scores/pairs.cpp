/*
 * Turns the two coefficient vectors into plane coordinates, picks the pair's orientation, then its
 * angle, and maps both columns back; the plane must have two columns, which sweep_pairs checks.
 */
#include "scores/pairs.h"

#include <cmath>

#include "scores/draws.h"

void draw_pair_in_plane(const ComplementBasis& plane, const arma::vec& c_b, const arma::vec& c_j,
                        arma::vec& u_b, arma::vec& u_j) {
  arma::vec z;
  arma::vec y;
  plane.project(c_b, z);
  plane.project(c_j, y);
  // With u_b = (cos a, sin a) and u_j = s (-sin a, cos a), the exponent is (z0 + s y1) cos a + (z1
  // - s y0) sin a; kp and km are its amplitudes for s = 1 and s = -1.
  const double kp = std::sqrt((z(0) + y(1)) * (z(0) + y(1)) + (z(1) - y(0)) * (z(1) - y(0)));
  const double km = std::sqrt((z(0) - y(1)) * (z(0) - y(1)) + (z(1) + y(0)) * (z(1) + y(0)));
  // I0(km) / I0(kp) through the exponentially scaled Bessel function.
  const double ratio = std::exp((std::log(R::bessel_i(km, 0.0, 2.0)) + km) -
                                (std::log(R::bessel_i(kp, 0.0, 2.0)) + kp));
  const double u = ::unif_rand();
  double s;
  double mu;
  double kappa;
  // Equal amplitudes give ratio 1, so each sign has probability 1/2.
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
  // draw_von_mises stops at zero concentration, where the angle is simply uniform on (-pi, pi).
  if (kappa < 1e-8) {
    angle = (2.0 * ::unif_rand() - 1.0) * M_PI;
  } else {
    angle = draw_von_mises(mu, kappa);
  }
  plane.combine(arma::vec{std::cos(angle), std::sin(angle)}, u_b);
  plane.combine(arma::vec{-s * std::sin(angle), s * std::cos(angle)}, u_j);
}
