/*
 * Each function here builds operands that break one Armadillo size or bounds rule, runs the
 * operation and lets Armadillo's exception pass to the caller. The operands are locals, so
 * unwinding frees them and calls share no state. The closing unchecked() keeps the [[noreturn]]
 * promise if the operation returns after all.
 */
#include "common/library_errors.h"

#include <stdexcept>

namespace {

// Reached only if the library were built without its checks.
[[noreturn]] void unchecked() { throw std::logic_error("unchecked matrix operation"); }

}  // namespace

void fail_index() {
  const arma::vec none;
  (void)none(0);
  unchecked();
}

void fail_column() {
  const arma::mat none;
  (void)none.col(0);
  unchecked();
}

void fail_column_range() {
  // The range runs backwards, from column 1 to column 0, so it fails the check even though column
  // 0 exists.
  const arma::mat one(1, 1, arma::fill::zeros);
  (void)one.cols(1, 0);
  unchecked();
}

void fail_row() {
  const arma::mat none;
  (void)none.row(0);
  unchecked();
}

void fail_dot() {
  const arma::vec a(1, arma::fill::zeros);
  const arma::vec b(2, arma::fill::zeros);
  (void)arma::dot(a, b);
  unchecked();
}

// The shapes passed in must really clash: a 2 x 3 by 3 x 4 product succeeds and ends in the
// logic_error from unchecked() instead.
void fail_product(arma::uword a_rows, arma::uword a_cols, arma::uword b_rows,
                  arma::uword b_cols) {
  const arma::mat a(a_rows, a_cols, arma::fill::zeros);
  const arma::mat b(b_rows, b_cols, arma::fill::zeros);
  const arma::mat c = a * b;
  unchecked();
}

void fail_difference(arma::uword a_rows, arma::uword a_cols, arma::uword b_rows,
                     arma::uword b_cols) {
  const arma::mat a(a_rows, a_cols, arma::fill::zeros);
  const arma::mat b(b_rows, b_cols, arma::fill::zeros);
  const arma::mat c = a - b;
  unchecked();
}

void fail_each_col(arma::uword n_rows, arma::uword n_cols, arma::uword n) {
  arma::mat m(n_rows, n_cols, arma::fill::zeros);
  m.each_col() += arma::vec(n, arma::fill::zeros);
  unchecked();
}

void fail_each_row(arma::uword n_rows, arma::uword n_cols, arma::uword n) {
  arma::mat m(n_rows, n_cols, arma::fill::zeros);
  m.each_row() += arma::rowvec(n, arma::fill::zeros);
  unchecked();
}

void fail_row_copy(arma::uword width, arma::uword n) {
  arma::mat m(1, width, arma::fill::zeros);
  m.row(0) = arma::rowvec(n, arma::fill::zeros);
  unchecked();
}

void fail_store_size(arma::uword rows, arma::uword cols) {
  const arma::mat too_large(rows, cols);
  unchecked();
}
