#ifndef KORVANE_COMMON_STORES_H
#define KORVANE_COMMON_STORES_H

#include <string>
#include <vector>

#include "common/named_list.h"
#include "common/rcpp_armadillo.h"

// The stores of a run: one row per kept iteration, in host objects allocated once at their
// final size and returned as they are. The values of a kept iteration are gathered column
// by column in a small block (contiguous writes) and each full block enters the host
// objects with one blocked transpose, so no store is held twice. Rows that no iteration
// writes (flags beyond n_iter, entries above 1) are zero.
class Stores {
 public:
  explicit Stores(arma::uword n_saved) : n_saved_(n_saved) {}

  // A K x width host matrix; with n and q, a K x n x q host array (the first index
  // fastest). Returns the store's index. A host allocation that fails unwinds the C++
  // frames before the host reports it.
  arma::uword add(const std::string& name, arma::uword width);
  arma::uword add(const std::string& name, arma::uword n, arma::uword q);

  // Starts kept iteration k; k counts 0, 1, ... in order. More kept iterations than rows
  // (possible only with negative flags) end the run with "Mat::row(): index out of bounds".
  void begin_row(arma::uword k);
  // The row of store s for the current kept iteration: its width values, to be written
  // (none for a store of width 0, which has no memory to point into).
  double* kept_row(arma::uword s) {
    arma::mat& pending = stores_[s].pending;
    return pending.n_rows == 0 ? nullptr : pending.colptr(count_);
  }

  // Flushes the pending rows, zeroes the unwritten ones and adds every store to out, in
  // the order they were added.
  void finish_into(NamedList& out);

 private:
  struct Store {
    std::string name;
    Rcpp::NumericVector host;  // K x width, column-major
    arma::mat pending;         // width x block
  };
  arma::uword add_store(const std::string& name, arma::uword width, SEXP dim);
  void flush();

  static constexpr arma::uword block = 32;
  arma::uword n_saved_;
  arma::uword first_ = 0;  // kept iteration of the pending block's first column
  arma::uword count_ = 0;  // pending columns written
  bool open_ = false;      // a row has been started and not yet counted
  std::vector<Store> stores_;
};

#endif
