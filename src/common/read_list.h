#ifndef KORVANE_COMMON_READ_LIST_H
#define KORVANE_COMMON_READ_LIST_H

#include "common/rcpp_armadillo.h"

// Settings and starting values are read from the host lists strictly by key, through
// Rcpp's lookup and conversions, so that their messages are Rcpp's: a list without names,
// a missing key, a value of the wrong length or of a type that is not numeric.

inline double read_double(const Rcpp::List& list, const char* key) {
  return Rcpp::as<double>(list[key]);
}

inline arma::vec read_vector(const Rcpp::List& list, const char* key) {
  return Rcpp::as<arma::vec>(list[key]);
}

inline arma::mat read_matrix(const Rcpp::List& list, const char* key) {
  return Rcpp::as<arma::mat>(list[key]);
}

// Whether the list has an element of that exact name (false for a list without names).
bool has_name(const Rcpp::List& list, const char* name);

// Every access to the counts and sums of squares is bounds-checked against their own
// shapes: tables smaller than cell_sum end the call with the library's index message.
void check_cell_tables(const arma::mat& cell_sum, const arma::mat& cell_ss,
                       const arma::mat& cell_n);

#endif
