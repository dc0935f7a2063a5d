#ifndef KORVANE_SCORES_COMPLEMENT_BASIS_H
#define KORVANE_SCORES_COMPLEMENT_BASIS_H

#include "common/rcpp_armadillo.h"

// Orthonormal basis of the orthogonal complement of the columns of N, the space a score
// column is drawn in. Which basis (not only which span) is part of the chain: it maps the
// random numbers to the column. It is the Gram-Schmidt completion: the columns of N are
// orthonormalised in order into V (n x r, orthonormalise_columns), then V is completed with
// the unit vectors e_0, e_1, ... in order, each projected twice against everything taken
// and kept when its residual norm exceeds 1e-6; the basis is the completing columns. Formed
// literally that costs O(n^3); held here it is built in O(n r^2) and applied in O(n r) for
// a few (r) constraint columns.
//
// While e_0 ... e_{i-1} have all been taken, the span of everything before e_i is
// span(V, e_0 ... e_{i-1}), whose complement is the set of vectors that vanish above row i
// and are orthogonal to the tail rows i ... n-1 of V. So the new column depends on the tail
// only, through the r x r Gram matrix G_i = sum_{k>=i} v_k v_k' (v_k: row k of V). With
// y_i = G_{i+1}^-1 v_i and kappa_i = v_i' y_i (Sherman-Morrison on G_i = G_{i+1} + v_i v_i'),
//   b_i(k) = 0 for k < i,  b_i(i) = rho_i,  b_i(k) = -rho_i v_k' y_i for k > i,
// with rho_i = 1 / sqrt(1 + kappa_i) the norm of e_i's residual. No step cancels. The
// inverses G_{i+1}^-1 come from the bottom up by rank-one (Sherman-Morrison) downdates,
// O(r^2) per row.
//
// The closed form is used for the leading columns i < split, where G_{i+1} is well
// conditioned: its smallest eigenvalue is at least 1e-6 (checked by a Cholesky factorisation
// of G - 1e-6 I; it can only shrink as i grows). That bounds the rounding of y_i and keeps
// rho_i >= 1e-3, far above the 1e-6 at which completion rejects a unit vector, so the
// structured and the literal algorithm take the same vectors. From the split on (usually
// the last few rows, or everything for degenerate constraints such as a column that is zero
// in its tail) completion runs literally, against V, the structured columns and the columns
// it has added itself. An empty complement (N spans everything) ends the call with the
// library's column-range message, "Mat::cols(): indices out of bounds or incorrectly used".
class ComplementBasis {
 public:
  ComplementBasis() = default;
  explicit ComplementBasis(const arma::mat& N);

  // Builds the basis for new constraint columns, reusing this object's memory.
  void rebuild(const arma::mat& N);

  arma::uword n_rows() const { return n_; }
  arma::uword n_cols() const { return split_ + n_tail_; }

  // out = B' x (n_cols() entries) and out = B c (n_rows() entries).
  void project(const arma::vec& x, arma::vec& out) const;
  void combine(const arma::vec& c, arma::vec& out) const;

  // The explicit n x n_cols() matrix, for callers that need the basis itself.
  arma::mat dense() const;

 private:
  void orthonormalise_constraints(const arma::mat& N);
  arma::uword find_split();
  void form_closed_form(arma::uword k);
  bool constraints_orthonormal() const;
  void complete_literally(arma::uword start);

  arma::uword n_ = 0;
  arma::uword rank_ = 0;
  arma::uword split_ = 0;
  arma::mat vt_;    // V', r x n: row k of V is column k here
  arma::mat y_;     // r x split: y_i
  arma::vec rho_;   // split entries
  arma::mat tail_;  // n x L columns added by literal completion (the first n_tail_ in use)
  arma::uword n_tail_ = 0;
  // Working memory, kept so that rebuilding a basis of the same size allocates nothing.
  arma::mat vcols_;
  arma::mat g_;
  arma::mat shifted_;
  arma::mat g_inv_;
  arma::vec unit_;
  arma::vec col_;
  arma::vec coef_v_;
  arma::vec coef_b_;
  arma::vec back_;
};

#endif
