/*
 * Column helpers that write into matrices supplied by the caller. Two of them assemble constraint
 * columns from M with one or two left out, and the Gram-Schmidt routine turns such a set into
 * orthonormal columns and counts the independent ones. The rank-one update stands apart, and no
 * state is held between calls.
 */
#include "scores/bases.h"

#include <cmath>
#include <cstring>

void constraint_matrix_into(const arma::mat& M, arma::uword k, bool with_ones, arma::mat& out) {
  const arma::uword n = M.n_rows;
  const arma::uword others = M.n_cols - (k < M.n_cols ? 1 : 0);
  out.set_size(n, others + (with_ones ? 1 : 0));
  arma::uword c = 0;
  if (with_ones) out.col(c++).ones();
  for (arma::uword i = 0; i < M.n_cols; ++i) {
    if (i != k) out.col(c++) = M.col(i);
  }
}

void pair_constraints_into(const arma::mat& M, arma::uword b, arma::uword j, bool with_ones,
                           arma::mat& out) {
  // Needs b and j to be two different columns of M, since the width counts on both being skipped:
  // 4 columns, b = 1, j = 3 and the ones give 3 columns, namely ones, 0 and 2.
  out.set_size(M.n_rows, M.n_cols - 2 + (with_ones ? 1 : 0));
  arma::uword c = 0;
  if (with_ones) out.col(c++).ones();
  for (arma::uword i = 0; i < M.n_cols; ++i) {
    if (i != b && i != j) out.col(c++) = M.col(i);
  }
}

arma::uword orthonormalise_columns(const arma::mat& N, arma::mat& Q,
                                   std::vector<arma::uword>* kept) {
  const arma::uword n = N.n_rows;
  Q.set_size(n, N.n_cols);
  if (kept != nullptr) kept->clear();
  if (n == 0) return 0;  // nothing to orthonormalise (and no memory to point into)
  arma::uword r = 0;
  for (arma::uword c = 0; c < N.n_cols; ++c) {
    // The candidate is built in the next free slot; r <= c keeps it inside Q, and a rejected
    // candidate is overwritten by the next one or left as leftover data past the returned count.
    double* v = Q.colptr(r);
    std::memcpy(v, N.colptr(c), n * sizeof(double));
    for (int pass = 0; pass < 2; ++pass) {
      for (arma::uword b = 0; b < r; ++b) {
        const double* q = Q.colptr(b);
        double dot = 0.0;
        for (arma::uword i = 0; i < n; ++i) dot += q[i] * v[i];
        for (arma::uword i = 0; i < n; ++i) v[i] -= dot * q[i];
      }
    }
    double ss = 0.0;
    for (arma::uword i = 0; i < n; ++i) ss += v[i] * v[i];
    const double nu = std::sqrt(ss);
    // An absolute test, not relative to the length of the input column; a NaN norm fails it too,
    // so that column is dropped.
    if (nu > 1e-10) {
      for (arma::uword i = 0; i < n; ++i) v[i] /= nu;
      if (kept != nullptr) kept->push_back(c);
      ++r;
    }
  }
  return r;
}

// m += scale a b', in one pass and without an I x J temporary.
void add_rank_one(arma::mat& m, double scale, const arma::vec& a, const arma::vec& b) {
  for (arma::uword j = 0; j < m.n_cols; ++j) {
    const double sb = scale * b(j);
    double* col = m.colptr(j);
    const double* pa = a.memptr();
    for (arma::uword i = 0; i < m.n_rows; ++i) col[i] += sb * pa[i];
  }
}
