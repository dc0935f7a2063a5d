// Reading the settings and starting values of both AMMI routines. Each is checked once, here,
// against the sizes of the run; a bad one ends the call with the message of the operation
// that would meet it first in an iteration, so that the steps need no checks of their own.
#include <cmath>
#include <limits>

#include "ammi_model/ammi_read.h"
#include "common/keep_flags.h"
#include "common/library_errors.h"
#include "common/read_list.h"
#include "common/sum_zero_basis.h"

AmmiPriors read_ammi_priors(const Rcpp::List& priors, const AmmiData& data) {
  AmmiPriors p;
  p.mu_mean = read_double(priors, "mu_mean");
  p.mu_var = read_double(priors, "mu_var");
  p.tau_var = read_double(priors, "tau_var");
  p.delta_var = read_double(priors, "delta_var");
  p.lambda_mean = read_double(priors, "lambda_mean");
  p.lambda_var = read_double(priors, "lambda_var");
  p.nu = read_double(priors, "nu");
  // A mean vector of the wrong length fails this product with the library's size message.
  p.m_tau = data.c_row * read_vector(priors, "tau_mean");
  p.m_delta = data.c_col * read_vector(priors, "delta_mean");
  p.s2 = read_vector(priors, "s2");
  return p;
}

// Sizes, options and the quantities fixed for the run, in the order the routine forms
// them: the contrast matrices before the priors, whose means they project.
void prepare_ammi_data(AmmiData& data, int n_rep, int n_terms) {
  data.n_row = data.cell_sum.n_rows;
  data.n_col = data.cell_sum.n_cols;
  data.n_rep = n_rep;
  data.n_terms = n_terms;
  const double r = n_rep;
  data.n_total = static_cast<double>(data.n_row) * r * static_cast<double>(data.n_col);
  // In floating point: r I and r J overflow an int for a large n_rep.
  data.n_per_col = r * static_cast<double>(data.n_row);
  data.n_per_row = r * static_cast<double>(data.n_col);
  data.complete = arma::accu(data.cell_n == r) == data.cell_n.n_elem;
  data.c_row = sum_zero_basis(static_cast<int>(data.n_row));
  data.c_col = sum_zero_basis(static_cast<int>(data.n_col));
}

// Rows of the stores: every entry of keep, summed with the host's integer rules. A sum that
// is not a row count (NA, or negative flags) cannot size the stores.
arma::uword ammi_store_rows(const Rcpp::IntegerVector& keep, arma::uword width) {
  const int n_saved = sum_int_host(keep);
  if (n_saved < 0) fail_store_size(width, static_cast<arma::uword>(n_saved));
  return static_cast<arma::uword>(n_saved);
}

arma::vec observed_within_ss(const AmmiData& data) {
  arma::vec within(data.n_col, arma::fill::zeros);
  for (arma::uword j = 0; j < data.n_col; ++j) {
    for (arma::uword i = 0; i < data.n_row; ++i) {
      const double n = data.cell_n.at(i, j);
      if (n > 0.0) {
        const double s = data.cell_sum.at(i, j);
        within(j) += data.cell_ss.at(i, j) - s * s / n;
      }
    }
  }
  return within;
}

namespace {

// The variances the first step reads: entry 0, or all J in per-column mode (where the
// tau draw forms the product of the residual table with their inverses, and the joint
// (mu, delta) draw needs a second column); the scale s2 of the variance draws.
void check_variances(const AmmiData& d, const AmmiState& s) {
  const arma::uword n_var = s.sigma2.n_elem;
  if (d.sigma2_by_col) {
    if (!d.complete && n_var < d.n_col) fail_index();
    if (n_var != d.n_col) fail_product(d.n_row, d.n_col, n_var, 1);
    if (d.n_col == 1) fail_column_range();
  } else if (n_var == 0) {
    fail_index();
  }
  if (d.prior.s2.n_elem == 0) fail_index();
}

// The interaction alpha diag(lambda) gamma' is formed in every iteration, as an I x J table.
void check_interaction(const AmmiData& d, const AmmiState& s) {
  const arma::uword q = s.lambda.n_elem;
  if (s.alpha.n_cols != q || s.gamma.n_cols != q) (void)interaction(s);  // the product's message
  if (s.alpha.n_rows != d.n_row || s.gamma.n_rows != d.n_col) {
    fail_difference(d.n_row, d.n_col, s.alpha.n_rows, s.gamma.n_rows);
  }
}

// Completion draws from the model means of the starting state, in every cell, and counts
// the replicates a cell already has (its count truncated toward zero).
void check_completion(const AmmiData& d, const AmmiState& s) {
  for (arma::uword j = 0; j < d.n_col; ++j) {
    for (arma::uword i = 0; i < d.n_row; ++i) {
      const double count = d.cell_n.at(i, j);
      const double n = std::trunc(count);
      // Not a number, or too large to be a replicate count: the completion would draw an
      // undefined (in practice endless) number of replicates.
      if (!(n >= static_cast<double>(std::numeric_limits<int>::min()) &&
            n <= static_cast<double>(std::numeric_limits<int>::max()))) {
        Rcpp::stop("the count of cell (%u, %u) is %g, not a number of replicates",
                   static_cast<unsigned>(i + 1), static_cast<unsigned>(j + 1), count);
      }
    }
  }
  check_interaction(d, s);
  if (s.tau.n_elem != d.n_row) fail_each_col(d.n_row, d.n_col, s.tau.n_elem);
  if (s.delta.n_elem != d.n_col) fail_each_row(d.n_row, d.n_col, s.delta.n_elem);
}

// Term k reads column k of alpha and gamma, lambda_k and its neighbours, and products of
// the columns with the I x J table.
void check_terms(const AmmiData& d, const AmmiState& s) {
  const arma::uword q = d.terms();
  if (q == 0) return;
  if (s.gamma.n_cols < q || s.alpha.n_cols < q) fail_column();
  if (s.gamma.n_rows != d.n_col) fail_product(d.n_row, d.n_col, s.gamma.n_rows, 1);
  if (s.alpha.n_rows != d.n_row) fail_dot();
  if (s.lambda.n_elem < q) fail_index();
  if (d.align_sign) {
    if (d.alpha_ref.n_cols < q) fail_column();
    if (d.alpha_ref.n_rows != d.n_row) fail_dot();
  }
}

}  // namespace

void check_ammi_start(const AmmiData& d, const AmmiState& s) {
  check_variances(d, s);
  if (!d.complete) check_completion(d, s);
  check_terms(d, s);
  check_interaction(d, s);
  // A held tau enters every model mean; a drawn one is replaced before it is read.
  if (d.hold_tau && s.tau.n_elem != d.n_row) fail_each_col(d.n_row, d.n_col, s.tau.n_elem);
}

AmmiState read_ammi_inits(const Rcpp::List& inits, const AmmiData& data) {
  AmmiState s;
  s.sigma2 = read_vector(inits, "sigma2");
  s.lambda = read_vector(inits, "lambda");
  s.alpha = read_matrix(inits, "alpha");
  s.gamma = read_matrix(inits, "gamma");
  s.tau.zeros(data.n_row);
  s.delta.zeros(data.n_col);
  if (has_name(inits, "mu")) {
    s.mu = read_double(inits, "mu");
    s.tau = read_vector(inits, "tau");
    s.delta = read_vector(inits, "delta");
  }
  return s;
}
