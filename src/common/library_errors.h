#ifndef KORVANE_COMMON_LIBRARY_ERRORS_H
#define KORVANE_COMMON_LIBRARY_ERRORS_H

#include "common/rcpp_armadillo.h"

// Settings, starting values and shapes are checked once, where they are read. A bad one
// ends the call with the message the matrix library gives where the value would fail
// later; each function below raises that message by doing one cheap checked operation of
// the same kind, so the text is the library's own.

// "Mat::operator(): index out of bounds"
[[noreturn]] void fail_index();
// "Mat::col(): index out of bounds"
[[noreturn]] void fail_column();
// "Mat::cols(): indices out of bounds or incorrectly used"
[[noreturn]] void fail_column_range();
// "Mat::row(): index out of bounds"
[[noreturn]] void fail_row();
// "dot(): objects must have the same number of elements"
[[noreturn]] void fail_dot();
// The size message of the product (or difference) of an a_rows x a_cols and a
// b_rows x b_cols matrix.
[[noreturn]] void fail_product(arma::uword a_rows, arma::uword a_cols, arma::uword b_rows,
                               arma::uword b_cols);
[[noreturn]] void fail_difference(arma::uword a_rows, arma::uword a_cols, arma::uword b_rows,
                                  arma::uword b_cols);
// The size message of adding a vector of n entries to each column (or each row) of an
// n_rows x n_cols matrix.
[[noreturn]] void fail_each_col(arma::uword n_rows, arma::uword n_cols, arma::uword n);
[[noreturn]] void fail_each_row(arma::uword n_rows, arma::uword n_cols, arma::uword n);
// The size message of copying an n-vector into a row of `width` entries.
[[noreturn]] void fail_row_copy(arma::uword width, arma::uword n);
// The size message for a store of `rows` x `cols` that 32-bit indices cannot address.
[[noreturn]] void fail_store_size(arma::uword rows, arma::uword cols);

#endif
