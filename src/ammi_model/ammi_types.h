#ifndef KORVANE_AMMI_MODEL_AMMI_TYPES_H
#define KORVANE_AMMI_MODEL_AMMI_TYPES_H

#include "scores/complement_basis.h"
#include "common/rcpp_armadillo.h"

// Prior settings, read once from the host list `priors`.
struct AmmiPriors {
  double mu_mean = 0.0;
  double mu_var = 0.0;
  double tau_var = 0.0;
  double delta_var = 0.0;
  double lambda_mean = 0.0;
  double lambda_var = 0.0;
  double nu = 0.0;
  arma::vec m_tau;    // C_I * tau_mean
  arma::vec m_delta;  // C_J * delta_mean
  arma::vec s2;
};

// Everything fixed for the run: the input summaries (borrowed from the host, never
// modified), the sizes, the options and the contrast matrices.
struct AmmiData {
  const arma::mat& cell_sum;
  const arma::mat& cell_ss;
  const arma::mat& cell_n;
  const arma::mat& alpha_ref;
  arma::uword n_row = 0;  // I
  arma::uword n_col = 0;  // J
  int n_rep = 0;          // r
  int n_terms = 0;        // Q
  bool hold_tau = false;
  bool sigma2_by_col = false;
  bool align_sign = false;
  double n_total = 0.0;    // N = I r J, the count after completion
  double n_per_col = 0.0;  // nI = r I
  double n_per_row = 0.0;  // nJ = r J
  bool complete = true;    // every count equals r: completion never runs
  arma::mat c_row;         // C_I
  arma::mat c_col;         // C_J
  AmmiPriors prior;

  AmmiData(const arma::mat& sum, const arma::mat& ss, const arma::mat& n, const arma::mat& ref)
      : cell_sum(sum), cell_ss(ss), cell_n(n), alpha_ref(ref) {}
  // Terms drawn: Q, or none for Q <= 0.
  arma::uword terms() const { return n_terms > 0 ? static_cast<arma::uword>(n_terms) : 0; }
};

// The chain state, updated in place by the steps of one iteration. Its shapes were checked
// against I, J and Q when the starting values were read.
struct AmmiState {
  double mu = 0.0;
  arma::vec tau;
  arma::vec delta;
  arma::vec lambda;
  arma::mat alpha;
  arma::mat gamma;
  arma::vec sigma2;
  arma::mat cell_mean;  // completed cell means
  arma::vec within_ss;  // completed within-cell sums of squares, per column
};

// Working memory of the score draws, kept from one iteration to the next so that bases and
// vectors of equal size are rebuilt without allocating. Holds no information between draws.
struct TermScratch {
  ComplementBasis basis;
  arma::mat constraints;
  arma::vec g;  // products of the (residual) table with a score column
  arma::vec u;
  arma::vec coords;
  arma::vec theta;
  arma::vec column;
};

// alpha diag(lambda) gamma', the interaction of the current terms.
inline arma::mat interaction(const AmmiState& s) {
  return s.alpha * arma::diagmat(s.lambda) * s.gamma.t();
}

// The sizes at which the complement of one score column is a line, where the term draws
// can only flip its sign and the pair moves turn two columns in their plane: I - 1 = Q for
// alpha, J - 1 = Q for gamma (J = Q when gamma need not be centred).
inline bool alpha_is_line(const AmmiData& data) {
  return data.n_terms >= 2 && static_cast<long>(data.n_row) - 1 == data.n_terms;
}
inline bool gamma_is_line(const AmmiData& data) {
  return data.n_terms >= 2 &&
         static_cast<long>(data.n_col) - (data.hold_tau ? 0 : 1) == data.n_terms;
}

#endif
