#include "common/sum_zero_basis.h"

#include <cmath>

arma::mat sum_zero_basis(int n) {
  // n = 0 asks for a (-1) x 0 matrix; let the library's bounds check reject it the way it
  // rejects every other impossible index.
  if (n <= 0) {
    arma::mat empty;
    empty(0, 0) = 0.0;
  }
  arma::mat c(n - 1, n, arma::fill::zeros);
  for (int i = 0; i < n - 1; ++i) {
    const double d = n - i - 1;
    const double a = std::sqrt(d * (d + 1.0));
    c(i, i) = d / a;
    for (int j = i + 1; j < n; ++j) c(i, j) = -1.0 / a;
  }
  return c;
}
