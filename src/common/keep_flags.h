#ifndef KORVANE_COMMON_KEEP_FLAGS_H
#define KORVANE_COMMON_KEEP_FLAGS_H

#include "common/rcpp_armadillo.h"

// Reads entry t of a host integer vector. Past its end it raises the host warning
// "subscript out of bounds (index t >= vector size n)" and yields 0, so the caller treats
// the entry as absent; it never reads past the vector.
int read_int_checked(const Rcpp::IntegerVector& v, R_xlen_t t);

// Sum of every entry with the host's integer rules: NA stops the sum and gives NA; a sum
// outside the 32-bit range is an error ("[get] Integer overflow!").
int sum_int_host(const Rcpp::IntegerVector& v);

// Plain sum of keep[0 .. n - 1], each read through read_int_checked.
int sum_int_prefix(const Rcpp::IntegerVector& v, int n);

#endif
