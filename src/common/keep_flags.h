#ifndef KORVANE_COMMON_KEEP_FLAGS_H
#define KORVANE_COMMON_KEEP_FLAGS_H

#include "common/rcpp_armadillo.h"

// The keep flags: entry t (from 0) non-zero stores iteration t.

// Reads entry t. Past the end it raises the host warning "subscript out of bounds (index t
// >= vector size n)" and yields 0, so the caller treats the entry as absent; it never reads
// past the vector.
int read_int_checked(const Rcpp::IntegerVector& v, R_xlen_t t);

// The two routines count their store rows by different rules:
// every entry, with the host's integer rules (NA stops the sum and gives NA; a sum outside
// the 32-bit range is the error "[get] Integer overflow!") ...
int sum_int_host(const Rcpp::IntegerVector& v);
// ... or the plain sum of keep[0 .. n - 1], each read through read_int_checked.
int sum_int_prefix(const Rcpp::IntegerVector& v, int n);

// Whether any of the first n_iter iterations is stored, read without warnings.
bool any_kept(const Rcpp::IntegerVector& keep, int n_iter);

#endif
