#ifndef KORVANE_COMMON_HOST_STORES_H
#define KORVANE_COMMON_HOST_STORES_H

#include "common/rcpp_armadillo.h"

#include <algorithm>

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

// Stores that receive a long column per kept iteration keep it as column k of a
// (values x kept) matrix, so that each iteration writes contiguous memory; the host gets
// the kept x values layout it expects through one blocked transpose at the end.
inline void transpose_into(const arma::mat& m, double* out) {
  const arma::uword n_val = m.n_rows;
  const arma::uword n_kept = m.n_cols;
  const arma::uword block = 32;
  for (arma::uword k0 = 0; k0 < n_kept; k0 += block) {
    const arma::uword k1 = std::min(n_kept, k0 + block);
    for (arma::uword c0 = 0; c0 < n_val; c0 += block) {
      const arma::uword c1 = std::min(n_val, c0 + block);
      for (arma::uword k = k0; k < k1; ++k) {
        const double* src = m.colptr(k);
        for (arma::uword c = c0; c < c1; ++c) out[k + n_kept * c] = src[c];
      }
    }
  }
}

// A kept x values host matrix from a values x kept store.
inline SEXP host_matrix_from_columns(const arma::mat& m) {
  Rcpp::NumericMatrix out(static_cast<int>(m.n_cols), static_cast<int>(m.n_rows));
  transpose_into(m, out.begin());
  return out;
}

// A kept x n x q host array from an (n q) x kept store whose column k holds an n x q
// matrix column by column.
inline SEXP host_array_from_columns(const arma::mat& m, arma::uword n, arma::uword q) {
  Rcpp::NumericVector out(static_cast<R_xlen_t>(m.n_rows) * static_cast<R_xlen_t>(m.n_cols));
  transpose_into(m, out.begin());
  out.attr("dim") = Rcpp::IntegerVector::create(static_cast<int>(m.n_cols), static_cast<int>(n),
                                                static_cast<int>(q));
  return out;
}

#endif
