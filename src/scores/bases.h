#ifndef KORVANE_SCORES_BASES_H
#define KORVANE_SCORES_BASES_H

#include <vector>

#include "common/rcpp_armadillo.h"

// The vectors column k of M must be orthogonal to: the all-ones vector (when with_ones)
// followed by every other column of M, in order. Written into out, whose memory is reused
// when its size fits. A k past the last column leaves out every column but none.
void constraint_matrix_into(const arma::mat& M, arma::uword k, bool with_ones, arma::mat& out);

// The same for the pair of columns b and j: the all-ones vector (when with_ones), then the
// columns of M other than b and j, in order.
void pair_constraints_into(const arma::mat& M, arma::uword b, arma::uword j, bool with_ones,
                           arma::mat& out);

// Gram-Schmidt with re-orthogonalisation (two projections: "twice is enough", Giraud et al.
// 2005) of the columns of N, in order, into the leading columns of Q (resized to
// n x N.n_cols); a column whose residual norm is at most 1e-10 adds nothing. Returns the
// number of columns kept; kept (when given) receives the index in N of each.
arma::uword orthonormalise_columns(const arma::mat& N, arma::mat& Q,
                                   std::vector<arma::uword>* kept = nullptr);

// m += scale a b', in one pass and without an I x J temporary.
void add_rank_one(arma::mat& m, double scale, const arma::vec& a, const arma::vec& b);

#endif
