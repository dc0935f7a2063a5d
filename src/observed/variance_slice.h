#ifndef KORVANE_OBSERVED_VARIANCE_SLICE_H
#define KORVANE_OBSERVED_VARIANCE_SLICE_H

#include <cmath>

#include "observed/observed_types.h"

// The half-t prior of a standard deviation sqrt(v) as a log density of x = log v (with the
// Jacobian of the change of variable), up to a constant.
inline double half_t_log_prior(const HalfTPrior& p, double x) {
  return -0.5 * (p.nu + 1.0) * std::log1p(std::exp(x) / (p.nu * p.s2)) + 0.5 * x;
}

// A variance from its conditional law, its half-t prior times the likelihood given as a
// function of the log variance, by slice sampling of the log variance with stepping out
// and shrinkage (Neal 2003, "Slice sampling", Annals of Statistics 31, 705-767): steps of
// one unit, at most 50 in all, so the interval reaches e^50 times the current variance.
// The conditionals here are log-concave or nearly so in the log variance, and each
// evaluation costs one pass over the genotypes or the observed cells.
template <typename LogLik>
double draw_half_t_variance(const HalfTPrior& prior, double current, const LogLik& log_lik) {
  const auto log_density = [&](double x) {
    const double v = log_lik(x) + half_t_log_prior(prior, x);
    return std::isnan(v) ? R_NegInf : v;
  };
  const int max_steps = 50;
  const double width = 1.0;
  const double x0 = std::log(current);
  const double level = log_density(x0) - ::exp_rand();
  double lo = x0 - width * ::unif_rand();
  double hi = lo + width;
  int left = static_cast<int>(std::floor(max_steps * ::unif_rand()));
  int right = max_steps - 1 - left;
  while (left-- > 0 && log_density(lo) > level) lo -= width;
  while (right-- > 0 && log_density(hi) > level) hi += width;
  for (int trial = 0; trial < 200; ++trial) {
    const double x = lo + (hi - lo) * ::unif_rand();
    if (log_density(x) > level) return std::exp(x);
    if (x < x0) {
      lo = x;
    } else {
      hi = x;
    }
  }
  return current;
}

#endif
