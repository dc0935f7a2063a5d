/*
 * Collects kept iterations in blocks of up to 32 and moves them into column-major host arrays.
 * Stores are added first; then each kept iteration calls begin_row and fills its values through
 * kept_row, and finish_into closes the last row. The stores share first_ and count_, so one flush
 * moves them together.
 */
#include "common/stores.h"

#include <algorithm>
#include <utility>

#include "common/library_errors.h"

namespace {

// An uninitialised host double vector, allocated under Rcpp's unwind protection: when the
// host cannot allocate it, its error unwinds the C++ frames (freeing what the run holds
// and closing the random-number scope) before it reaches the user.
Rcpp::NumericVector host_doubles(R_xlen_t n) {
  return Rcpp::NumericVector(Rcpp::unwindProtect([n] { return Rf_allocVector(REALSXP, n); }));
}

}  // namespace

arma::uword Stores::add(const std::string& name, arma::uword width) {
  return add_store(name, width, Rcpp::IntegerVector::create(static_cast<int>(n_saved_),
                                                            static_cast<int>(width)));
}

arma::uword Stores::add(const std::string& name, arma::uword n, arma::uword q) {
  return add_store(name, n * q,
                   Rcpp::IntegerVector::create(static_cast<int>(n_saved_), static_cast<int>(n),
                                               static_cast<int>(q)));
}

arma::uword Stores::add_store(const std::string& name, arma::uword width, SEXP dim) {
  Rcpp::IntegerVector dims(dim);
  Store s{name, host_doubles(static_cast<R_xlen_t>(n_saved_) * static_cast<R_xlen_t>(width)),
          arma::mat(width, std::min(block, n_saved_))};
  s.host.attr("dim") = dims;
  stores_.push_back(std::move(s));
  return stores_.size() - 1;
}

void Stores::begin_row(arma::uword k) {
  // The previous row is counted only now because its values were written after its own begin_row
  // returned. At k = 32 this raises count_ from 31 to 32, and the flush below leaves first_ = 32
  // and count_ = 0.
  if (open_) ++count_;
  if (k >= n_saved_) fail_row();
  if (count_ == block) flush();
  open_ = true;
}

void Stores::flush() {
  const arma::uword n_kept = n_saved_;
  for (Store& s : stores_) {
    const arma::uword width = s.pending.n_rows;
    double* out = s.host.begin();
    for (arma::uword c0 = 0; c0 < width; c0 += block) {
      const arma::uword c1 = std::min(width, c0 + block);
      for (arma::uword k = 0; k < count_; ++k) {
        const double* src = s.pending.colptr(k);
        for (arma::uword c = c0; c < c1; ++c) out[(first_ + k) + n_kept * c] = src[c];
      }
    }
  }
  first_ += count_;
  count_ = 0;
}

void Stores::finish_into(NamedList& out) {
  if (open_) ++count_;
  open_ = false;
  flush();
  for (Store& s : stores_) {
    const arma::uword width = s.pending.n_rows;
    double* host = s.host.begin();
    // host_doubles leaves its memory uninitialised, so unwritten rows must be cleared; after the
    // flush, first_ is the number of rows written. With n_saved_ = 5 and first_ = 3, column 1
    // clears entries 8 and 9.
    for (arma::uword c = 0; c < width; ++c) {
      std::fill(host + first_ + n_saved_ * c, host + n_saved_ * (c + 1), 0.0);
    }
    out.add(s.name, s.host);
  }
}
