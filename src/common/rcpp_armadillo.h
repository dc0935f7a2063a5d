#ifndef KORVANE_COMMON_RCPP_ARMADILLO_H
#define KORVANE_COMMON_RCPP_ARMADILLO_H

// Rcpp's routine-lookup helpers cast between function types, which -Wextra reports; the
// warnings belong to the third-party headers, not to this module, so they are silenced for
// the include alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
#include <RcppArmadillo.h>
#pragma GCC diagnostic pop

#endif
