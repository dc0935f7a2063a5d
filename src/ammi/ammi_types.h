#ifndef KORVANE_AMMI_TYPES_H
#define KORVANE_AMMI_TYPES_H

#include "ammi/complement_basis.h"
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
};

// Working memory of the common-mode term draws, kept from one iteration to the next so
// that the bases and vectors of equal size are rebuilt without allocating. Holds no
// information between draws.
struct TermScratch {
  ComplementBasis basis;
  arma::mat constraints;
  arma::vec g;
  arma::vec u;
  arma::vec coords;
  arma::vec theta;
  arma::vec column;
};

// The chain state, updated in place by the steps of one iteration.
struct AmmiState {
  double mu = 0.0;
  arma::vec tau;
  arma::vec delta;
  arma::vec lambda;
  arma::mat alpha;
  arma::mat gamma;
  arma::vec sigma2;
  arma::mat cell_mean;     // completed cell means
  arma::vec within_ss;     // completed within-cell sums of squares, per column
  arma::mat additive_fit;  // mu + tau_i + delta_j; per-column mode, lives for one iteration
  // Per-column mode: cell_mean - additive_fit - interaction, as the term draws leave it;
  // the variance draws of the same iteration read it instead of forming it again.
  arma::mat term_resid;
  bool term_resid_ready = false;
  // Set by the per-column effect draw when term_resid holds cell_mean - interaction (the
  // additive fit not yet subtracted); the term draws finish it instead of forming it anew.
  bool term_resid_is_rm = false;
  // The variance step's sums of squares about the current model: per column (per-column
  // mode) or one total, each within_ss + r sum of squared cell residuals. With complete
  // data they are the deviance's sums of squares as well.
  arma::vec resid_ss;
  arma::mat fitted;  // model means of a stored iteration; kept to reuse its memory
  TermScratch scratch;
  bool fitted_ready = false;  // fitted holds the current state's means
};

// alpha diag(lambda) gamma', the interaction of the current terms.
inline arma::mat interaction(const AmmiState& s) {
  return s.alpha * arma::diagmat(s.lambda) * s.gamma.t();
}

// The model mean of every cell (as ammi_fitted below), written into f, whose memory is
// reused when its size already fits.
inline void ammi_fitted_into(const AmmiState& s, arma::mat& f) {
  f = s.alpha * arma::diagmat(s.lambda) * s.gamma.t();
  f.each_col() += s.tau;
  f.each_row() += s.delta.t();
  f += s.mu;
}

// mu + tau_i + delta_j + interaction: the model mean of every cell.
inline arma::mat ammi_fitted(const AmmiState& s) {
  arma::mat f = interaction(s);
  f.each_col() += s.tau;
  f.each_row() += s.delta.t();
  f += s.mu;
  return f;
}

#endif
