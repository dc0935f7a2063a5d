#ifndef KORVANE_DRAWS_GEYER_TIME_H
#define KORVANE_DRAWS_GEYER_TIME_H

#include <algorithm>

#include "common/rcpp_armadillo.h"

// Geyer's initial monotone sequence for one quantity whose (half) chains have m draws
// each, from its averaged autocorrelation rho(t) at lag t: pairs of consecutive
// autocorrelations rho_{2p} + rho_{2p+1} are summed while they stay positive, made
// non-increasing, and the last even lag is added when it or its pair is not negative (the
// rule of the posterior package, Vehtari et al. 2021, after Geyer 1992). The posterior
// package forms every lag by FFT; for a quantity that mixes well the sequence ends after a
// few lags, and rho(t) formed lag by lag costs O(m) each. Returns the integrated
// autocorrelation time.
template <typename Rho>
double geyer_time(Rho rho, arma::uword m) {
  if (m <= 5) return 2.0;
  const double first = 1.0 + rho(1);
  if (!(first > 0.0)) return 2.0;
  const arma::uword n_pairs = m / 2;
  const arma::uword last = std::min<arma::uword>(n_pairs, (m - 5 + 1) / 2 + 1);
  double run_min = first;
  double kept = first;
  for (arma::uword p = 2; p <= last; ++p) {
    const double even = rho(2 * p - 2);
    const double pair = even + rho(2 * p - 1);
    if (!(pair > 0.0) || p == last) {
      const double tail = (pair >= 0.0 || even > 0.0) ? even : 0.0;
      return -1.0 + 2.0 * kept + tail;
    }
    run_min = std::min(run_min, pair);
    kept += run_min;
  }
  return -1.0 + 2.0 * kept;  // not reached: the loop ends at p == last
}

#endif
