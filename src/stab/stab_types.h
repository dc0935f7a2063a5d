#ifndef KORVANE_STAB_STAB_TYPES_H
#define KORVANE_STAB_STAB_TYPES_H

#include "common/rcpp_armadillo.h"

// The stability models, by the number the R model table knows each by (its `kind`): whether
// every row has its own slope 1 + b_i, and whether the deviations d share one variance or
// have one per row. A new model is one more row here and, if it needs one, its own step.
struct StabModel {
  int kind;
  const char* name;
  bool slopes_drawn;
  bool shared_deviation;
};

constexpr StabModel stab_models[] = {
    {1, "Finlay-Wilkinson", true, true},
    {2, "Shukla", false, false},
    {3, "Eberhart-Russell", true, false},
};

struct StabPriors {
  double mu_var = 0.0;
  double g_var = 0.0;
  double h_var = 0.0;
  double b_var = 0.0;
  double nu = 0.0;
  double s2 = 0.0;
  double nu_d = 0.0;
  double s2_d = 0.0;
};

// Fixed for the run: the input summaries (borrowed from the host, never modified), the
// observed part of the table and the contrast matrices.
struct StabData {
  const arma::mat& cell_sum;
  const arma::mat& cell_ss;
  const arma::mat& cell_n;
  arma::uword n_row = 0;  // I
  arma::uword n_col = 0;  // J
  StabModel model{};
  arma::mat cell_mean;  // observed cell means, 0 for empty cells
  arma::umat observed;  // 1 where the count is positive
  double n_total = 0.0;
  double pooled_within_ss = 0.0;
  arma::mat h_row;  // H_I
  arma::mat h_col;  // H_J
  StabPriors prior;

  StabData(const arma::mat& sum, const arma::mat& ss, const arma::mat& n)
      : cell_sum(sum), cell_ss(ss), cell_n(n) {}
  // The deviation variance that applies to row i.
  arma::uword deviation_of(arma::uword i) const { return model.shared_deviation ? 0 : i; }
};

// The chain state, updated in place by the steps of one iteration. Its shapes were checked
// when the starting values were read.
struct StabState {
  double mu = 0.0;
  double sigma2 = 0.0;
  arma::vec g;
  arma::vec h;
  arma::vec b;
  arma::vec sd2;
  arma::mat d;
  arma::mat fitted;  // model mean + d, for the fit statistics
};

// Working values of one iteration, handed from step to step; the memory is kept from one
// iteration to the next.
struct StabWork {
  arma::mat weight;   // precision of each observed cell mean with d integrated out
  arma::vec slope;    // 1 + b
  arma::vec row_w;    // per-row weight sums of the g and b draws, then sums of d^2
  arma::vec row_t;
  arma::vec col_w;
  arma::vec col_t;
  double sse = 0.0;   // residual sum of squares about fitted, for sigma2
};

#endif
