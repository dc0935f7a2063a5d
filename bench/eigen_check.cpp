// Standalone access to the structured eigensolver of the per-environment Bingham step, for
// bench/eigen_check.R. Compiled with Rcpp::sourceCpp against the package sources; never
// part of the package.
// [[Rcpp::plugins(cpp17)]]
// [[Rcpp::depends(RcppArmadillo)]]
#include "common/rcpp_armadillo.h"

#include "scores/bases.cpp"
#include "scores/secular_step.cpp"
#include "scores/complement_eigen.cpp"

#include "cpu_time.h"

// Eigenvalues and the formed eigenvectors (columns of V, sign convention applied) of
// diag(d) on the complement of the constraint columns; ok = FALSE when the solver fails.
// [[Rcpp::export]]
Rcpp::List structured_eigen(const arma::vec& d, const arma::mat& constraints) {
  ComplementEigen e;
  e.reset(d);
  const bool ok = e.set_constraints(constraints);
  arma::mat v;
  if (ok) {
    v.set_size(d.n_elem, e.n_cols());
    arma::vec unit(e.n_cols());
    arma::vec col;
    for (arma::uword i = 0; i < e.n_cols(); ++i) {
      unit.zeros();
      unit(i) = 1.0;
      e.combine(unit, col);
      v.col(i) = col;
    }
  }
  return Rcpp::List::create(Rcpp::Named("ok") = ok, Rcpp::Named("values") = e.values(),
                            Rcpp::Named("vectors") = v);
}

// CPU seconds per decomposition: the structured solver with V' x for two vectors and V y
// for one (what a Bingham step needs), against forming B' diag(d) B and the library's
// dense solver with the same products.
// [[Rcpp::export]]
Rcpp::NumericVector time_eigen(const arma::vec& d, const arma::mat& constraints,
                               const arma::mat& basis, int reps) {
  arma::vec x = arma::regspace(1.0, static_cast<double>(d.n_elem));
  arma::vec y;
  arma::vec z;
  double t0 = cpu_now();
  for (int k = 0; k < reps; ++k) {
    ComplementEigen e;
    e.reset(d);
    e.set_constraints(constraints);
    e.project(x, y);
    e.project(x, y);
    e.combine(y, z);
  }
  const double structured = (cpu_now() - t0) / reps;
  t0 = cpu_now();
  for (int k = 0; k < reps; ++k) {
    const arma::mat a = basis.t() * arma::diagmat(d) * basis;
    arma::vec l;
    arma::mat v;
    arma::eig_sym(l, v, a);
    const arma::mat bv = basis * v;
    y = bv.t() * x;
    y = bv.t() * x;
    z = bv * y;
  }
  const double dense = (cpu_now() - t0) / reps;
  return Rcpp::NumericVector::create(Rcpp::Named("structured") = structured,
                                     Rcpp::Named("dense") = dense);
}
