// The floor of one sampler iteration: the work no implementation can avoid. Compiled by
// bench/run.R with Rcpp::sourceCpp, never part of the package.
// [[Rcpp::plugins(cpp17)]]
// [[Rcpp::depends(RcppArmadillo)]]
#include <RcppArmadillo.h>

#include <time.h>

// Runs n_iter iterations of: n_variates standard normals from the host generator, then
// n_passes passes over the I x J table, each one a fused pair of matrix-vector products
// (every cell read once, a row and a column accumulator updated), which is what a Gibbs
// step that needs the table has to do at least. Returns CPU-comparable seconds per
// iteration in process CPU time, the clock the routines are measured with.
// [[Rcpp::export]]
double floor_seconds(const arma::mat& table, int n_variates, int n_passes, int n_iter) {
  const arma::uword n_row = table.n_rows;
  const arma::uword n_col = table.n_cols;
  arma::vec row_acc(n_row, arma::fill::zeros);
  arma::vec col_acc(n_col, arma::fill::zeros);
  arma::vec a(n_col, arma::fill::ones);
  arma::vec b(n_row, arma::fill::ones);
  double sink = 0.0;
  timespec start;
  timespec stop;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  for (int it = 0; it < n_iter; ++it) {
    for (int v = 0; v < n_variates; ++v) sink += norm_rand();
    for (int p = 0; p < n_passes; ++p) {
      for (arma::uword j = 0; j < n_col; ++j) {
        const double* col = table.colptr(j);
        const double aj = a(j);
        double cj = 0.0;
        for (arma::uword i = 0; i < n_row; ++i) {
          row_acc(i) += col[i] * aj;
          cj += col[i] * b(i);
        }
        col_acc(j) += cj;
      }
      a(p % n_col) += 1e-300 * sink;  // keep every pass live for the optimiser
    }
  }
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &stop);
  if (sink == 12345.0 && arma::accu(row_acc) + arma::accu(col_acc) == 0.0) Rcpp::Rcout << "";
  const double seconds =
      static_cast<double>(stop.tv_sec - start.tv_sec) + 1e-9 * static_cast<double>(stop.tv_nsec - start.tv_nsec);
  return seconds / n_iter;
}
