#ifndef KORVANE_COMMON_HOST_STORES_H
#define KORVANE_COMMON_HOST_STORES_H

#include "common/rcpp_armadillo.h"

// One-column stores go back to the host as n x 1 matrices, never as plain vectors.
inline SEXP one_column_matrix(const arma::vec& v) {
  Rcpp::NumericMatrix out(static_cast<int>(v.n_elem), 1);
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

inline SEXP host_matrix(const arma::mat& m) {
  Rcpp::NumericMatrix out(static_cast<int>(m.n_rows), static_cast<int>(m.n_cols));
  std::copy(m.begin(), m.end(), out.begin());
  return out;
}

// Three-way stores become host arrays with the first index varying fastest.
inline SEXP host_array(const arma::cube& c) {
  Rcpp::NumericVector out(c.begin(), c.end());
  out.attr("dim") = Rcpp::IntegerVector::create(static_cast<int>(c.n_rows),
                                                static_cast<int>(c.n_cols),
                                                static_cast<int>(c.n_slices));
  return out;
}

#endif
