#ifndef KORVANE_DRAWS_LOGLIK_FOLD_H
#define KORVANE_DRAWS_LOGLIK_FOLD_H

#include "common/rcpp_armadillo.h"

// Summaries over posterior draws of every observation's normal log-likelihood, for WAIC:
// per observation its log-sum-exp (carried as the largest term `top` and the sum of
// exp(ll - top)), mean and sum of squared deviations from the mean, over the draws folded
// so far. A block of draws is folded into the summaries of the draws before it.
//
// `draws` holds one row per draw of the block: "row_add" [, I], "col_add" [, J],
// "row_terms" [, I x Q], "sizes" [, Q], "col_terms" [, J x Q], "cell_shift" [, C] or
// [, 0] and "variance" [, J] (one per column) or [, 1]. Draw s has the cell means
// F(i, j) = row_add[s, i] + col_add[s, j]
//           + sum over q of sizes[s, q] row_terms[s, i + I q] col_terms[s, j + J q],
// plus cell_shift[s, c] in the c-th observed cell when it has columns. `cells` are the C
// observed cells (0-based linear indices), `y` the observations in the order of their cells
// and `obs_cell` the position of each one's cell in `cells`. `summaries` is [L, 4] (top,
// sum, mean, squares) over `n_before` draws; the result is list(summaries) over those and
// the block's.
Rcpp::List kor_loglik_fold_cpp(Rcpp::List draws, const arma::uvec& cells, const arma::vec& y,
                               const arma::uvec& obs_cell, const arma::mat& summaries,
                               double n_before);

#endif
