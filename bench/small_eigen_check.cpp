// Standalone access to the small dense eigensolver of the genotype score blocks, for
// bench/small_eigen_check.R. Compiled with Rcpp::sourceCpp against the package sources;
// never part of the package.
// [[Rcpp::plugins(cpp17)]]
// [[Rcpp::depends(RcppArmadillo)]]
#include "common/rcpp_armadillo.h"

#include "observed/observed_types.h"
#include "observed/small_eigen.cpp"

#include "cpu_time.h"


// Eigenvalues (ascending) and eigenvectors of the symmetric matrix a (upper triangle read).
// [[Rcpp::export]]
Rcpp::List small_eigen(const arma::mat& a) {
  arma::vec values;
  arma::mat vectors;
  SmallEigenScratch s;
  const bool ok = small_symmetric_eigen(a, values, vectors, s);
  return Rcpp::List::create(Rcpp::Named("ok") = ok, Rcpp::Named("values") = values,
                            Rcpp::Named("vectors") = vectors);
}

// CPU seconds per decomposition of each matrix of the list, this solver and the library's
// divide-and-conquer routine (as Armadillo calls it), `reps` times over the list.
// [[Rcpp::export]]
Rcpp::NumericVector small_eigen_time(Rcpp::List mats, int reps) {
  std::vector<arma::mat> m;
  for (R_xlen_t i = 0; i < mats.size(); ++i) m.push_back(Rcpp::as<arma::mat>(mats[i]));
  arma::vec values;
  arma::mat vectors;
  SmallEigenScratch s;
  double sink = 0.0;
  double t0 = cpu_now();
  for (int r = 0; r < reps; ++r) {
    for (const arma::mat& a : m) {
      small_symmetric_eigen(a, values, vectors, s);
      sink += values(0);
    }
  }
  const double own = cpu_now() - t0;
  t0 = cpu_now();
  for (int r = 0; r < reps; ++r) {
    for (const arma::mat& a : m) {
      arma::eig_sym(values, vectors, arma::symmatu(a));
      sink += values(0);
    }
  }
  const double lib = cpu_now() - t0;
  const double n = static_cast<double>(reps) * static_cast<double>(m.size());
  return Rcpp::NumericVector::create(Rcpp::Named("own") = own / n, Rcpp::Named("library") = lib / n,
                                     Rcpp::Named("sink") = sink);
}
