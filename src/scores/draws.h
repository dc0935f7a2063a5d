#ifndef KORVANE_SCORES_DRAWS_H
#define KORVANE_SCORES_DRAWS_H

#include "common/rcpp_armadillo.h"

// Random draws for the multiplicative terms. Every random number comes from the host's
// generator in a fixed order, so that the host seed reproduces a chain.

// One normal variate restricted to (lower, upper), by inversion of the distribution
// function; an interval whose probability underflows (or is inverted) falls back to the
// exponential approximation of the normal tail.
double draw_truncated_normal(double mean, double sd, double lower, double upper);

// One angle from the von Mises law with mean mu and concentration kappa > 0.
double draw_von_mises(double mu, double kappa);

// One unit vector from the von Mises-Fisher law with natural parameter theta.
arma::vec draw_vmf_vector(const arma::vec& theta);

// One Gibbs sweep, started at the unit vector x, for the unit vector with density
// proportional to exp(c' y + y' A y). The eigenvectors of A take the sign convention of
// complement_eigen.h.
arma::vec draw_bvmf_vector(const arma::vec& x, const arma::vec& c, const arma::mat& A);

// The same sweep already in the eigenbasis of A: y (unit, updated in place) and the linear
// coefficient d in eigen-coordinates, l the eigenvalues in the order of the coordinates.
void bvmf_slice_sweep(arma::vec& y, const arma::vec& d, const arma::vec& l);

// One coordinate t of a unit vector by slice sampling on (-1, 1) with the shrinking bracket
// (Neal 2003): the first trial point whose log density exceeds `level` (drawn at the
// current point t0), the bracket shrunk towards t0 after each miss; t0 when 200 trials all
// miss. log_density(t) is -Inf (or NaN) where t is outside the law's support.
template <typename LogDensity>
double shrink_slice(const LogDensity& log_density, double t0, double level) {
  double lo = -1.0;
  double hi = 1.0;
  for (int trial = 0; trial < 200; ++trial) {
    const double u = ::unif_rand();
    const double t = lo + (hi - lo) * u;
    if (log_density(t) > level) return t;
    if (t0 > t) {
      lo = t;
    } else {
      hi = t;
    }
  }
  return t0;
}

#endif
