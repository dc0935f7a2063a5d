#ifndef KORVANE_SCORES_SECULAR_STEP_H
#define KORVANE_SCORES_SECULAR_STEP_H

#include <vector>

#include "common/rcpp_armadillo.h"

// Eigenpairs of diag(d) (m entries) restricted to the orthogonal complement of one unit
// vector u, in the coordinates of d's basis: the stationary values of x' diag(d) x on the
// unit sphere under u' x = 0 (Golub 1973, "Some modified matrix eigenvalue problems").
//
// With the d_j sorted and distinct and every u_j non-zero, the m - 1 eigenvalues are the
// roots t of the secular equation f(t) = sum_j u_j^2 / (d_j - t) = 0, one in each interval
// (d_j, d_{j+1}), and the eigenvector of t is proportional to u_j / (d_j - t). f increases
// between its poles; each root is found by rational interpolation of the two pole groups
// (the "middle way" of LAPACK's dlaed4), safeguarded by a bracket, with the origin moved to
// the nearer pole so that d_j - t is formed without cancellation.
//
// Deflation first (as in dlaed2): a component |u_j| <= 8 eps leaves e_j an eigenvector
// with eigenvalue d_j, and two values closer than 8 eps max|d| / (c s) are turned by a
// plane rotation so that u has no component on one of them, which is then an eigenvector.
// After the roots, u is recomputed from them (Loewner's formula, Gu and Eisenstat 1995,
// "A divide-and-conquer algorithm for the symmetric tridiagonal eigenproblem"):
//   u_j^2 = prod_i (t_i - d_j) / prod_{i != j} (d_i - d_j),
// which makes the computed vectors orthogonal to working precision however close the roots
// come to the poles. Each Cauchy block is formed once, O(m^2), so that applying the step
// is a matrix-vector product; nothing of order m^3 is done.
class SecularStep {
 public:
  // False when the input is not finite or a root is not found; the step is then unusable.
  bool solve(const arma::vec& d, const arma::vec& u);

  arma::uword n_in() const { return m_; }
  arma::uword n_out() const { return m_ - 1; }
  const arma::vec& values() const { return values_; }  // ascending, n_out() entries

  // y = W' x (n_in -> n_out) and x = W y (n_out -> n_in); W has orthonormal columns.
  void apply_t(const double* x, double* y) const;
  void apply(const double* y, double* x) const;

 private:
  struct Rotation {
    arma::uword i;
    arma::uword j;
    double c;
    double s;
  };
  void deflate(arma::vec& ds, arma::vec& us);
  bool find_roots(const arma::vec& dk, const arma::vec& u2);
  bool form_vectors(const arma::vec& dk, const arma::vec& uk);
  void order_output(const arma::vec& ds);

  arma::uword m_ = 0;
  arma::uvec order_;                  // sorted position -> input index
  std::vector<Rotation> rotations_;   // acting on sorted positions, in order
  std::vector<arma::uword> kept_;     // sorted positions of the secular part
  std::vector<arma::uword> deflated_; // sorted positions of deflated vectors
  arma::uvec origin_;                 // per root: the pole (index into kept_) it is measured from
  arma::vec tau_;                     // per root: its distance from that pole
  arma::mat vectors_;                 // kept x (kept - 1): unit eigenvectors of the secular part
  arma::vec values_;
  std::vector<long> out_root_;        // per output column: root index, or -1 when deflated
  std::vector<arma::uword> out_pos_;  // per output column: sorted position when deflated
  mutable arma::vec work_;            // n_in() scratch
  mutable arma::vec work_k_;          // kept scratch
};

#endif
