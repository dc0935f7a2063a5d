#ifndef KORVANE_SCORES_COMPLEMENT_EIGEN_H
#define KORVANE_SCORES_COMPLEMENT_EIGEN_H

#include <vector>

#include "scores/secular_step.h"
#include "common/rcpp_armadillo.h"

// Eigen-decomposition of diag(d) restricted to the orthogonal complement of a few
// constraint columns: P diag(d) P = V diag(t) V' with V (n x p) orthonormal and orthogonal
// to the constraints, t ascending. This is the quadratic form of the Bingham step for a
// score column under per-environment variances, kept in ambient coordinates so that no
// basis of the complement is ever needed: x' A x on the complement is y' diag(t) y with
// x = V y.
//
// The constraints are orthonormalised in order (orthonormalise_columns, with its 1e-10 rank
// tolerance) and applied one at a time, each as a one-constraint problem on the previous
// step's diagonal form (SecularStep): V = W_1 W_2 ... W_c, every
// W_l held in its structured form and applied in O(n^2); nothing of order n^3 is done.
// Steps are kept between calls: a new constraint matrix whose leading columns equal the
// previous call's (bit for bit) reuses their steps, so the terms of one iteration, which
// share d up to a positive factor and their first constraints, pay only for what differs.
//
// Eigenvector signs, which no solver fixes, are fixed by a convention on the ambient V so
// that a seed gives the same chain on every machine and with either solver: column v is
// turned so that v' g > 0 with g = (1, 2, ..., n); when |v' g| <= 1e-8 ||g|| (the ramp
// nearly orthogonal to v), so that its largest entry in magnitude is positive, the lowest
// index winning ties. fix_eigenvector_signs applies the same rule to a formed V.
class ComplementEigen {
 public:
  // Starts afresh for the diagonal d: no step is reused across a change of d.
  void reset(const arma::vec& d);

  // Sets the constraint columns (n x c, any c >= 0). False when the complement has fewer
  // than two dimensions or a step fails; the object must then not be applied until the
  // next successful call.
  bool set_constraints(const arma::mat& constraints);

  arma::uword n_rows() const { return d_.n_elem; }
  arma::uword n_cols() const { return values_.n_elem; }
  const arma::vec& values() const { return values_; }  // t, ascending

  // out = V' x and out = V y, with the sign convention applied.
  void project(const arma::vec& x, arma::vec& out) const;
  void combine(const arma::vec& y, arma::vec& out) const;

 private:
  void orthonormalise(const arma::mat& constraints);
  void chain_t(const double* x, double* y) const;  // unsigned V' x
  void chain(const double* y, double* x) const;    // unsigned V y
  void fix_signs();

  arma::vec d_;
  arma::mat raw_;                       // constraint columns of the previous call
  arma::mat basis_;                     // their orthonormalised, independent part
  std::vector<arma::uword> raw_of_;     // per basis column: its raw column
  std::vector<SecularStep> steps_;      // one per basis column
  arma::uword n_steps_ = 0;             // steps in use
  arma::uvec order0_;                   // no constraints: sort permutation of d
  arma::vec values_;
  arma::vec signs_;
  mutable arma::vec buf_a_;
  mutable arma::vec buf_b_;
};

// The sign convention above, applied in place to the columns of a formed V.
void fix_eigenvector_signs(arma::mat& v);

#endif
