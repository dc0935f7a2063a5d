#ifndef KORVANE_STAB_TYPES_H
#define KORVANE_STAB_TYPES_H

#include "common/rcpp_armadillo.h"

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

// Fixed for the run: the observed part of the table and the contrast matrices.
struct StabData {
  const arma::mat& cell_n;
  arma::uword n_row = 0;  // I
  arma::uword n_col = 0;  // J
  int model_kind = 3;     // 1: shared deviation variance; 2: slopes held at one; else per row
  arma::mat cell_mean;    // observed cell means, 0 for empty cells
  arma::umat observed;    // 1 where the count is positive
  double n_total = 0.0;
  double pooled_within_ss = 0.0;
  arma::mat h_row;  // H_I
  arma::mat h_col;  // H_J
  StabPriors prior;

  explicit StabData(const arma::mat& n) : cell_n(n) {}
  bool slopes_drawn() const { return model_kind != 2; }
  bool shared_deviance() const { return model_kind == 1; }
};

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

#endif
