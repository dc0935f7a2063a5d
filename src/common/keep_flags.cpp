#include "common/keep_flags.h"

#include <algorithm>
#include <climits>
#include <string>

namespace {

// The warning is raised through R's own warning() under Rcpp's unwind protection: when the
// user has turned warnings into errors (options(warn = 2)), the error unwinds the C++ frames
// (freeing the stores and closing the random-number scope) instead of jumping over them.
void host_warning(const std::string& message) {
  Rcpp::Language call("warning", message, Rcpp::Named("call.") = false);
  Rcpp::Rcpp_fast_eval(call, R_BaseEnv);
}

}  // namespace

int read_int_checked(const Rcpp::IntegerVector& v, R_xlen_t t) {
  const R_xlen_t n = v.size();
  if (t < 0 || t >= n) {
    host_warning(tfm::format("subscript out of bounds (index %s >= vector size %s)", t, n));
    return 0;
  }
  return v[t];
}

int sum_int_host(const Rcpp::IntegerVector& v) {
  long long total = 0;
  const R_xlen_t n = v.size();
  for (R_xlen_t i = 0; i < n; ++i) {
    const int x = v[i];
    if (x == NA_INTEGER) return NA_INTEGER;
    total += x;
    if (total > INT_MAX || total <= INT_MIN) Rcpp::stop("[%s] Integer overflow!", "get");
  }
  return static_cast<int>(total);
}

int sum_int_prefix(const Rcpp::IntegerVector& v, int n) {
  long long total = 0;
  for (int t = 0; t < n; ++t) total += read_int_checked(v, t);
  // A count that leaves the int range cannot size a store; say so instead of wrapping.
  if (total > INT_MAX || total < INT_MIN) Rcpp::stop("[%s] Integer overflow!", "get");
  return static_cast<int>(total);
}

bool any_kept(const Rcpp::IntegerVector& keep, int n_iter) {
  const R_xlen_t n = std::min<R_xlen_t>(keep.size(), n_iter > 0 ? n_iter : 0);
  for (R_xlen_t t = 0; t < n; ++t) {
    if (keep[t] != 0) return true;
  }
  return false;
}
