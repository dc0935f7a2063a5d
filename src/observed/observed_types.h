#ifndef KORVANE_OBSERVED_OBSERVED_TYPES_H
#define KORVANE_OBSERVED_OBSERVED_TYPES_H

#include <vector>

#include "ammi_model/ammi_types.h"
#include "scores/diagonal_bingham.h"

// The observed-data AMMI sampler works from the plots that were observed and never
// completes a cell: cell (i, j) enters every conditional through its count n_ij (0 for an
// empty cell), the mean of its plots and, for the variances, its within-cell sum of
// squares. The model, the priors, the settings and the chain state are the augmenting
// sampler's (AmmiData, AmmiState); what is added is fixed here.
// The observed cells of a table by its rows: the columns seen in row i are
// index[start[i] .. start[i + 1] - 1], ascending.
struct SeenCells {
  std::vector<arma::uword> start;
  std::vector<arma::uword> index;
};

// The random effects the sampler can draw besides those of the AMMI model: genotype
// effects tau_i ~ N(m_i, sigma2_tau) with sigma2_tau drawn (the genotype mean is part of
// mu), and cell effects r_ij ~ N(0, sigma2_r), the interaction beyond the terms. Each
// standard deviation has a half-t prior with nu degrees of freedom and scale sqrt(s2)
// (Gelman 2006): unlike a scaled inverse chi-square it does not push the variance away
// from zero, where the interaction left beyond the terms often is.
struct HalfTPrior {
  double nu = 0.0;
  double s2 = 0.0;
};

struct RandomEffectPriors {
  bool genotype = false;
  HalfTPrior tau;
  bool cell = false;
  HalfTPrior cell_effect;
};

// The variance components of the chain (each 0 when its effects are not drawn).
struct ComponentState {
  double sigma2_tau = 0.0;
  double sigma2_r = 0.0;
};

struct ObservedTables {
  arma::mat count;      // n_ij, 0 where empty
  arma::mat mean;       // cell means of the observed plots, 0 where empty
  arma::vec within_ss;  // within-cell sums of squares, per column
  arma::vec n_obs;      // observed plots, per column
  double n_total = 0.0; // observed plots
  arma::vec tau_prior;    // C_I' m_tau / tau_var: the prior's linear term for tau
  arma::vec tau_centre;   // C_I' m_tau, the prior mean of tau on its plane
  RandomEffectPriors random;
  arma::vec delta_prior;  // C_J' m_delta / delta_var: the same for delta
  // The observed cells row by row and column by column.
  SeenCells seen_by_row;
  SeenCells seen_by_col;
};

// Working memory of sweep_ambient_coordinates().
struct AmbientScratch {
  arma::mat basis;
  arma::vec r;
};

// One sweep over the ambient coordinates of the unit column x, orthogonal to the constraint
// columns, under the law exp(lin' x - scale x' diag(quad) x) (ambient_sweep.cpp). False,
// with x untouched, when the complement has fewer than two dimensions or the law is not
// finite.
bool sweep_ambient_coordinates(const arma::mat& constraints, const arma::vec& quad,
                               const arma::vec& lin, double scale, arma::vec& x,
                               AmbientScratch& s);

// Working tables of one iteration, handed from step to step.
struct ObservedWork {
  arma::mat weight;  // w_ij = n_ij / sigma2_j, or 1 / (sigma2_j / n_ij + sigma2_r)
  double tau_var = 0.0;  // the prior variance of tau in this iteration
  arma::vec tau_prior;   // and its linear term, C_I' m_tau / tau_var
  arma::mat cell_effect;  // r_ij in the observed cells, when cell effects are drawn
  arma::mat resid;   // cell mean - additive fit - interaction (every cell; weight 0 if empty)
  arma::mat fitted;  // model means, for the variances and the fit statistics
  arma::vec resid_ss;
  DiagonalBingham bingham;
  AmbientScratch ambient;
  TermScratch scratch;
  arma::mat constraints;
  double core_tries = 0.0;
  double core_accepts = 0.0;
  double row_tries = 0.0;
  double row_accepts = 0.0;
};

// The steps of one iteration, in the order it runs them.
void set_observed_weights(const AmmiData& data, const ObservedTables& tab,
                          const AmmiState& state, const ComponentState& comp,
                          ObservedWork& work);
void draw_observed_effects(const AmmiData& data, const ObservedTables& tab, AmmiState& state,
                           ObservedWork& work);
void draw_observed_terms(const AmmiData& data, const ObservedTables& tab, AmmiState& state,
                         ObservedWork& work);
void draw_observed_pairs(const AmmiData& data, AmmiState& state, ObservedWork& work);
void draw_observed_core(const AmmiData& data, const ObservedTables& tab, AmmiState& state,
                        ObservedWork& work);
// Each genotype's row of the unscaled scores with its effect given span(gamma), then each
// environment's given span(alpha) (factor_rows.cpp); leaves work.resid current.
void draw_factor_rows(const AmmiData& data, const ObservedTables& tab, AmmiState& state,
                      ObservedWork& work);
void draw_genotype_variance(const ObservedTables& tab, AmmiState& state, ComponentState& comp,
                            ObservedWork& work);
void draw_cell_effects(const AmmiData& data, const ObservedTables& tab, const AmmiState& state,
                       ComponentState& comp, ObservedWork& work);
void draw_observed_sigma2(const AmmiData& data, const ObservedTables& tab, AmmiState& state,
                          ObservedWork& work);

// Matrices of a few rows (small_dense.cpp): the lower Cholesky factor of the symmetric
// matrix whose upper triangle `a` holds (false unless positive definite), L^-1 x and L'^-1 x
// in place, and the eigenvalues of a symmetric matrix in ascending order.
bool small_cholesky(const arma::mat& a, arma::mat& lower);
void small_solve_lower(const arma::mat& lower, arma::vec& x);
void small_solve_upper(const arma::mat& lower, arma::vec& x);
void small_symmetric_eigenvalues(arma::mat a, arma::vec& values);

// U^-1 b and L^-1 b for the triangular factors of a Cholesky decomposition (effects.cpp).
arma::vec solve_upper(const arma::mat& upper, const arma::vec& b);
arma::vec solve_lower(const arma::mat& lower, const arma::vec& b);

// tau from the diagonal Gaussian with precision 1 / d_inv and linear term lin, conditioned on
// 1' tau = 0 (total = 1' d_inv); n_row normals.
void draw_kriged_tau(const arma::vec& d_inv, double total, const arma::vec& lin,
                     arma::vec& tau);

// Products over the observed cells (seen_products.cpp), equal to the last bit to the dense
// ones: w * v and (w % e) * v by rows, w' a and (w % e)' a by columns, the row sums of w
// and of w % e.
arma::vec seen_row_times(const SeenCells& by_row, const arma::mat& w, const arma::vec& v);
arma::vec seen_row_times(const SeenCells& by_row, const arma::mat& w, const arma::mat& e,
                         const arma::vec& v);
arma::vec seen_col_times(const SeenCells& by_col, const arma::mat& w, const arma::vec& a);
arma::vec seen_col_times(const SeenCells& by_col, const arma::mat& w, const arma::mat& e,
                         const arma::vec& a);
arma::vec seen_row_sums(const SeenCells& by_row, const arma::mat& w);
arma::vec seen_row_sums(const SeenCells& by_row, const arma::mat& w, const arma::mat& e);
// The row sums of w % e, w g, w g^2 (g^2 the squares of g) and (w % e) g in one pass,
// each equal to the last bit to the product above that forms it alone.
struct SeenRowProducts {
  arma::vec we;
  arma::vec wg;
  arma::vec wg2;
  arma::vec weg;
};
void seen_row_products(const SeenCells& by_row, const arma::mat& w, const arma::mat& e,
                       const arma::vec& g, SeenRowProducts& out);
// out = A' diag(w.col(j)) A over the rows observed in column j, summed in the order of the
// rows as the dense product sums them.
void seen_weighted_gram(const SeenCells& by_col, arma::uword j, const arma::mat& w,
                        const arma::mat& a, arma::mat& out);
// In the observed cells only: m += scale a b' (each cell as add_rank_one() forms it), and
// m(i, j) += v(i). The term step keeps its residual table current only there: every later
// use of it is weighted by the counts or the weights, 0 in the empty cells.
void add_rank_one_seen(const SeenCells& by_col, arma::mat& m, double scale, const arma::vec& a,
                       const arma::vec& b);
void add_to_rows_seen(const SeenCells& by_col, arma::mat& m, const arma::vec& v);

// out(i, j) = cell(i, j) in the observed cells, column by column; out (I x J, as mean) keeps
// its other entries, zeros when it is sized here: every use of them is weighted by 0.
template <typename Cell>
void fill_seen(const ObservedTables& tab, arma::mat& out, Cell cell) {
  if (out.n_rows != tab.mean.n_rows || out.n_cols != tab.mean.n_cols) {
    out.zeros(tab.mean.n_rows, tab.mean.n_cols);
  }
  const SeenCells& seen = tab.seen_by_col;
  for (arma::uword j = 0; j < out.n_cols; ++j) {
    for (arma::uword p = seen.start[j]; p < seen.start[j + 1]; ++p) {
      const arma::uword i = seen.index[p];
      out.at(i, j) = cell(i, j);
    }
  }
}

// The interaction alpha diag(lambda) gamma' in cell (i, j), its terms added as the dense
// product (reference BLAS gemm) adds them, so that it equals that product's entry.
double seen_interaction(const AmmiState& s, arma::uword i, arma::uword j);

// In the observed cells (fill_seen): cell mean - mu - tau_i - delta_j - interaction, each
// cell as the dense tables form it.
void model_resid_seen(const ObservedTables& tab, const AmmiState& state, arma::mat& out);

#endif
